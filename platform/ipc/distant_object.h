// What travels in a distributed call and who answers it.
//
// - Argument: one argument or result, either a property-list value (a null value is nil) or an
//   object passed by reference (a local object, or a proxy of a remote one).
// - DistantObject: anything that answers selectors: a service's root object, a local object
//   handed to a peer by reference, a ProtocolChecker, or a Proxy standing for a remote object.
// - CallContext: who is calling, as the handler sees it.
// - CallOutcome: what a call sent without waiting (Proxy::sendAsync), or one of several sent
//   together (Proxy::sendAll), came to.
//
// Not for: the wire form (message.h) nor the checks of a protocol (protocol.h).
#pragma once

#include "platform/ipc/exception.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/plist/value.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

// Arguments made by moving each value in. A braced list ({a, b}) copies every element, which
// for a buffer of content copies all its bytes.
template <typename... Values> Arguments movedArguments(Values&&... values) {
    Arguments arguments;
    arguments.reserve(sizeof...(values));
    (arguments.emplace_back(std::forward<Values>(values)), ...);
    return arguments;
}

// The end of a call sent without waiting: its result, or the exception the same call made
// waiting would have raised (the remote handler's, a time-out, the connection's death).
struct CallOutcome {
    Argument result;
    std::optional<ns::Exception> exception;

    bool succeeded() const { return !exception.has_value(); }
};
using CallCompletion = std::function<void(CallOutcome)>;

// One of several calls sent together (Proxy::sendAll).
struct Invocation {
    std::string selector;
    Arguments arguments;
};

// The answer to a two-way call that its handler gives later, from any thread (see
// CallContext::deferReply). Answered once: reply() or fail(); later answers are ignored, and one
// never given is sent as an NSGenericException when this goes, so that the caller is not left
// waiting for its time-out.
class DeferredReply {
  public:
    DeferredReply(std::shared_ptr<Connection> connection, std::uint64_t sequence,
                  std::string selector);
    ~DeferredReply();
    DeferredReply(const DeferredReply&) = delete;
    DeferredReply& operator=(const DeferredReply&) = delete;

    void reply(Argument result);
    void fail(const std::string& name, const std::string& reason);

  private:
    bool takeTurn();

    const std::shared_ptr<Connection> connection_;
    const std::uint64_t sequence_;
    const std::string selector_;
    std::atomic<bool> answered_{false};
};

// Who sent the call a handler is answering.
struct CallContext {
    // The caller's kernel-verified credentials; this process's own for a call made in process.
    PeerCredentials caller;
    // The connection the call came in on; nullptr for a call made in process.
    std::shared_ptr<Connection> connection;

    // Filled in by the connection for a two-way call it dispatches.
    struct Deferral {
        std::uint64_t sequence = 0;
        std::string selector;
        bool deferred = false;
    };
    Deferral* deferral = nullptr;

    // The context of a call made directly in this process.
    static CallContext local();

    // Lets the handler answer after it returns (what it returns is then not sent), so that the
    // thread dispatching calls need not wait for work done elsewhere. Null for a call made in
    // process or a one-way call: the handler answers as it returns. A handler that defers does
    // not raise afterwards.
    std::shared_ptr<DeferredReply> deferReply() const;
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
