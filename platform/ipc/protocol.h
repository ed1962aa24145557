// Protocol descriptors: the selectors a service answers, each with its one-way flag, how each
// argument travels (by copy or by reference) and how its result travels; and the process-wide
// registry that answers whether a protocol name names a protocol known to the process.
//
// For: the client stub (Proxy::setProtocolForProxy) refusing undeclared selectors before any
// traffic, and the server's ProtocolChecker refusing them on arrival.
// Not for: what a selector does.
#pragma once

#include "platform/ipc/distant_object.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::ipc {

enum class ArgumentKind {
    ByCopy,      // a property-list value (or nil)
    ByReference, // an object, reached by the receiver through a proxy (or nil)
    // Either of the above, as the sender chooses: an object that can travel whole is sent as its
    // value, which costs the receiver no calls back to read it.
    ByCopyOrReference,
};

enum class ResultKind {
    None, // void; the only kind a one-way method may have
    ByCopy,
    ByReference,
};

enum class Delivery {
    TwoWay, // the caller waits for the reply
    OneWay, // the caller returns once the call is written
};

struct Method {
    std::string selector;
    Delivery delivery = Delivery::TwoWay;
    std::vector<ArgumentKind> arguments; // one per colon of the selector
    ResultKind result = ResultKind::None;

    bool isOneWay() const { return delivery == Delivery::OneWay; }
    // Why `arguments` do not fit this method (count, or an object where a value belongs and
    // the reverse); nullopt when they fit. Nil fits either kind.
    std::optional<std::string> mismatch(const Arguments& arguments) const;
};

class Protocol {
  public:
    // Throws std::invalid_argument for a selector whose colon count differs from its argument
    // count, a one-way method with a result, or a selector declared twice.
    Protocol(std::string name, std::vector<Method> methods);

    const std::string& name() const { return name_; }
    // The declaration of selector, or nullptr when the protocol does not declare it.
    const Method* method(std::string_view selector) const;
    const std::vector<Method>& methods() const { return methods_; }

  private:
    std::string name_;
    std::vector<Method> methods_;
};

// Adds a protocol to the process's registry and answers the registered instance, which lives
// until the process ends. Registering a name again answers the first registration when the
// declarations are identical and throws std::invalid_argument when they differ. Any thread.
const Protocol& registerProtocol(Protocol protocol);

// The registered protocol of that name, or nullptr. Any thread.
const Protocol* protocolNamed(std::string_view name);

// The reason text of the exception raised for an undeclared selector.
std::string unrecognizedSelectorReason(std::string_view receiver, std::string_view selector);

} // namespace tavrel::ipc
