/*
 * Passes announced tickets to a delegate and fetches a ticket's events with an asynchronous call.
 * The two halves meet only in the ticket: an announcement brings no events, and the delegate
 * decides whether to ask for them. The fetch is a free function over any proxy, and the client's
 * own method just passes itself to it.
 */
#include "clients/scanserver/device_control_client.h"

#include "clients/scanserver/root_announcements.h"

namespace tavrel {

namespace {

constexpr const char* kEventsForTicketSelector = "eventsForTicket:";

// An empty array stays an empty array; only an answer that is not an array becomes nullopt.
std::optional<pl::Array> eventsOf(const ipc::Argument& answer) {
    if (const pl::Array* events = answer.value().ifArray()) {
        return *events;
    }
    return std::nullopt;
}

} // namespace

const ipc::Protocol& DCEventRequestProtocol() {
    // The static registers the protocol once, on the first call, and later calls return that same
    // registered object.
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        std::string(kDCEventRequestProtocolName), {ipc::Method{kEventsForTicketSelector,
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
    // Capturing the plain pointer works because the registration is a member and ends with the
    // client.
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
    // An announcement without a usable ticket, or one arriving while no delegate is set, is
    // dropped and not kept for later.
    if (ticket && delegate_ != nullptr) {
        delegate_->deviceControlClientDidReceiveDeviceEventWithTicket(*this, *ticket);
    }
}

bool deviceEventsForTicketAsync(TavrelDistantObject& service, const std::string& ticket,
                                std::function<void(std::optional<pl::Array>)> answered) {
    return service.forwardAsync(kEventsForTicketSelector, {ticket},
                                [answered = std::move(answered)](ipc::CallOutcome outcome) {
                                    // A failed call and an answer without an array both arrive as
                                    // nullopt, so the caller cannot tell them apart.
                                    answered(outcome.succeeded() ? eventsOf(outcome.result)
                                                                 : std::nullopt);
                                });
}

bool KVQDCClient::eventsForTicketAsync(const std::string& ticket,
                                       std::function<void(std::optional<pl::Array>)> answered) {
    return deviceEventsForTicketAsync(*this, ticket, std::move(answered));
}

} // namespace tavrel
