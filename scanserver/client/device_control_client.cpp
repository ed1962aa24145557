/*
 * Joins two directions of traffic with the device-control server. Events arrive as distributed
 * notifications that carry only a ticket, which goes on to the delegate; requests leave through
 * the base class's forward. A delegate that wants the events behind a ticket passes it to
 * eventsForTicket, which asks the server for them. Without a delegate, notifications are dropped.
 */
#include "scanserver/client/device_control_client.h"

namespace tavrel {

const ipc::Protocol& DCEventRequestProtocol() {
    // The function-local static registers the protocol once, on the first call, even if several
    // threads arrive together.
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        std::string(kDCEventRequestProtocolName), {ipc::Method{"eventsForTicket:",
                                                               ipc::Delivery::TwoWay,
                                                               {ipc::ArgumentKind::ByCopy},
                                                               ipc::ResultKind::ByCopy}}));
    return protocol;
}

namespace {

// The protocol is registered before the client looks it up by name.
std::string registeredProtocolName() {
    return DCEventRequestProtocol().name();
}

} // namespace

std::shared_ptr<KVQDCClient>
KVQDCClient::KVQDClientWithDelegate(KVQDeviceControlClientProtocol* delegate,
                                    notify::DistributedNotificationCenter* center) {
    auto client = std::make_shared<KVQDCClient>(center);
    client->setDelegate(delegate);
    return client;
}

KVQDCClient::KVQDCClient(notify::DistributedNotificationCenter* center)
    : TavrelDistantObject(std::string(kDeviceControlServiceName), registeredProtocolName(),
                          std::string(kDeviceControlServerDidStartNotification)) {
    notify::DistributedNotificationCenter& observed =
        center != nullptr ? *center : notify::DistributedNotificationCenter::defaultCenter();
    observation_ = observed.addObserver(
        std::string(kDeviceControlEventNotification), std::string(kDeviceControlNotificationSender),
        [this](const notify::DistributedNotification& notification) {
            deviceEventNotification(notification);
        },
        notify::ObserverOptions{.acceptedUids = std::vector<uid_t>{0}});
}

KVQDCClient::~KVQDCClient() = default;

void KVQDCClient::deviceEventNotification(const notify::DistributedNotification& notification) {
    const auto ticket = notification.userInfo.find(kDeviceControlNotificationTicket);
    // The string test must come before the dereference of ifString below.
    if (ticket == notification.userInfo.end() || !ticket->second.isString() ||
        delegate_ == nullptr) {
        return;
    }
    delegate_->deviceControlClientDidReceiveDeviceEventWithTicket(*this,
                                                                  *ticket->second.ifString());
}

std::optional<pl::Array> KVQDCClient::eventsForTicket(const std::string& ticket) {
    ipc::Argument answer = forward("eventsForTicket:", {ticket});
    // An empty array is returned as such, so a caller can tell "no events" from an answer that was
    // not an array, which gives nullopt.
    if (const pl::Array* events = answer.value().ifArray()) {
        return *events;
    }
    return std::nullopt;
}

} // namespace tavrel
