/*
 * Turns calls on a peer's object into traffic on the connection. send, sendAll and sendAsync first
 * go through checkedDelivery, which throws before the connection is given anything, and then hand
 * over the object's id with the call. Each holds a reference to the proxy meanwhile, so the
 * destructor cannot run halfway through; this requires the proxy to be owned by a shared_ptr.
 */
#include "platform/ipc/proxy.h"

#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"

namespace tavrel::ipc {

Proxy::Proxy(Key, std::shared_ptr<Connection> connection, std::uint64_t objectId)
    : connection_(std::move(connection)), objectId_(objectId) {}

Proxy::~Proxy() {
    // Only sendAsync sets the flag, so a proxy that never used it skips the search for calls to
    // abandon.
    if (sentAsync_.load()) {
        connection_->abandonCallsOf(this);
    }
    // Id 0 is the peer's root object, which is not counted by reference, so there is nothing to
    // give back.
    if (objectId_ != 0) {
        connection_->proxyDropped(objectId_);
    }
}

Argument Proxy::invoke(const std::string& selector, Arguments arguments, const CallContext&) {
    return send(selector, std::move(arguments));
}

Delivery Proxy::checkedDelivery(const std::string& selector, const Arguments& arguments) const {
    if (protocol_ == nullptr) {
        return Delivery::TwoWay;
    }
    const Method* method = protocol_->method(selector);
    if (method == nullptr) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            unrecognizedSelectorReason("NSDistantObject", selector));
    }
    if (std::optional<std::string> mismatch = method->mismatch(arguments)) {
        throw ns::Exception(ns::NSInvalidArgumentException, *mismatch);
    }
    return method->delivery;
}

Argument Proxy::send(const std::string& selector, Arguments arguments) {
    // Observers of the connection's death may drop the last reference to this proxy while the
    // call is still on its way out.
    const std::shared_ptr<Proxy> keepAlive = shared_from_this();
    const Delivery delivery = checkedDelivery(selector, arguments);
    return connection_->sendInvocation(objectId_, selector, std::move(arguments), delivery);
}

std::vector<CallOutcome> Proxy::sendAll(std::vector<Invocation> calls) {
    const std::shared_ptr<Proxy> keepAlive = shared_from_this();
    // The whole batch is checked before any of it goes out: a bad third call also keeps the first
    // two from being sent.
    for (const Invocation& call : calls) {
        if (checkedDelivery(call.selector, call.arguments) == Delivery::OneWay) {
            throw ns::Exception(ns::NSInvalidArgumentException,
                                call.selector + " is one-way: it has no reply to wait for");
        }
    }
    return connection_->sendInvocations(objectId_, std::move(calls));
}

void Proxy::sendAsync(const std::string& selector, Arguments arguments, CallCompletion completion,
                      std::optional<Timeout> timeout) {
    const std::shared_ptr<Proxy> keepAlive = shared_from_this();
    if (checkedDelivery(selector, arguments) == Delivery::OneWay) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            selector + " is one-way: it has no reply to wait for");
    }
    // Set before the handover, because from then on the connection may know this proxy as the
    // call's owner, and the destructor must abandon the call.
    sentAsync_.store(true);
    connection_->sendInvocationAsync(objectId_, selector, std::move(arguments),
                                     timeout.value_or(connection_->replyTimeout()), this,
                                     std::move(completion));
}

} // namespace tavrel::ipc
