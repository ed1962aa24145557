#include "clients/scanserver/device_control_client.h"

#include "clients/scanserver/root_announcements.h"

namespace tavrel {

const ipc::Protocol& DCEventRequestProtocol() {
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
    observation_ = observeRootNotification(
        center, kDeviceControlEventNotification, kDeviceControlNotificationSender,
        [this](const notify::DistributedNotification& notification) {
            deviceEventNotification(notification);
        });
}

KVQDCClient::~KVQDCClient() = default;

void KVQDCClient::deviceEventNotification(const notify::DistributedNotification& notification) {
    const std::optional<std::string> ticket =
        announcedTicket(notification, kDeviceControlNotificationTicket);
    if (ticket && delegate_ != nullptr) {
        delegate_->deviceControlClientDidReceiveDeviceEventWithTicket(*this, *ticket);
    }
}

std::optional<pl::Array> KVQDCClient::eventsForTicket(const std::string& ticket) {
    ipc::Argument answer = forward("eventsForTicket:", {ticket});
    if (const pl::Array* events = answer.value().ifArray()) {
        return *events;
    }
    return std::nullopt;
}

} // namespace tavrel
