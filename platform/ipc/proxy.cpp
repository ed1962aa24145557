#include "platform/ipc/proxy.h"

#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"

namespace tavrel::ipc {

Proxy::Proxy(Key, std::shared_ptr<Connection> connection, std::uint64_t objectId)
    : connection_(std::move(connection)), objectId_(objectId) {}

Proxy::~Proxy() {
    if (objectId_ != 0) {
        connection_->proxyDropped(objectId_);
    }
}

Argument Proxy::invoke(const std::string& selector, Arguments arguments, const CallContext&) {
    return send(selector, std::move(arguments));
}

Argument Proxy::send(const std::string& selector, Arguments arguments) {
    // Observers of the connection's death may drop the last reference to this proxy while the
    // call is still on its way out.
    const std::shared_ptr<Proxy> keepAlive = shared_from_this();
    Delivery delivery = Delivery::TwoWay;
    if (protocol_ != nullptr) {
        const Method* method = protocol_->method(selector);
        if (method == nullptr) {
            throw ns::Exception(ns::NSInvalidArgumentException,
                                unrecognizedSelectorReason("NSDistantObject", selector));
        }
        if (std::optional<std::string> mismatch = method->mismatch(arguments)) {
            throw ns::Exception(ns::NSInvalidArgumentException, *mismatch);
        }
        delivery = method->delivery;
    }
    return connection_->sendInvocation(objectId_, selector, std::move(arguments), delivery);
}

} // namespace tavrel::ipc
