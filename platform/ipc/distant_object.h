// What travels in a distributed call and who answers it.
//
// - Argument: one argument or result, either a property-list value (a null value is nil) or an
//   object passed by reference (a local object, or a proxy of a remote one).
// - DistantObject: anything that answers selectors: a service's root object, a local object
//   handed to a peer by reference, a ProtocolChecker, or a Proxy standing for a remote object.
// - CallContext: who is calling, as the handler sees it.
//
// Not for: the wire form (message.h) nor the checks of a protocol (protocol.h).
#pragma once

#include "platform/ipc/peer_credentials.h"
#include "platform/plist/value.h"

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrel::ipc {

class Connection;
class DistantObject;

class Argument {
  public:
    // nil
    Argument() = default;
    Argument(pl::Value value) : value_(std::move(value)) {}
    // Anything a pl::Value is made from: Argument(5), Argument("text"), Argument(pl::Data{...}).
    template <typename T>
    requires std::constructible_from<pl::Value, T&&> &&
        (!std::same_as<std::remove_cvref_t<T>, pl::Value>)Argument(T&& value)
        : value_(std::forward<T>(value)) {}
    // An object passed by reference; a null pointer is nil.
    template <std::derived_from<DistantObject> T>
    Argument(std::shared_ptr<T> object) : object_(std::move(object)) {}

    bool isNil() const { return object_ == nullptr && value_.isNull(); }
    bool isObject() const { return object_ != nullptr; }
    // The value (null for nil and for objects).
    const pl::Value& value() const { return value_; }
    pl::Value& value() { return value_; }
    pl::Value takeValue() { return std::move(value_); }
    // The object (nullptr unless isObject()).
    const std::shared_ptr<DistantObject>& object() const { return object_; }

    friend bool operator==(const Argument&, const Argument&) = default;

  private:
    pl::Value value_;
    std::shared_ptr<DistantObject> object_;
};

using Arguments = std::vector<Argument>;

// Who sent the call a handler is answering.
struct CallContext {
    // The caller's kernel-verified credentials; this process's own for a call made in process.
    PeerCredentials caller;
    // The connection the call came in on; nullptr for a call made in process.
    std::shared_ptr<Connection> connection;

    // The context of a call made directly in this process.
    static CallContext local();
};

class DistantObject {
  public:
    virtual ~DistantObject() = default;

    // Answers `selector` (spelt as the protocol spells it, "setObject:forKey:sender:") with
    // `arguments`, one per colon. Raise ns::Exception to answer with an exception; over a
    // connection it reaches the caller with the same name and reason. Runs on the thread that
    // dispatches the call (see connection.h).
    virtual Argument invoke(const std::string& selector, Arguments arguments,
                            const CallContext& context) = 0;

    // invoke() from this process, with a local context.
    Argument call(const std::string& selector, Arguments arguments = {}) {
        return invoke(selector, std::move(arguments), CallContext::local());
    }
};

} // namespace tavrel::ipc
