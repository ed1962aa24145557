/*
 * Links a root-only announcement to a lookup by ticket. The observer set up in the constructor
 * passes a notification to blockEventNotification, which gives its ticket to the delegate. Records
 * are not fetched at that point; whoever wants them calls blockEventsForTicketAsync, whose reply
 * is reduced to an array or nullopt.
 */
#include "clients/web/block_event_client.h"

#include "clients/scanserver/root_announcements.h"

namespace tavrel {
namespace {

// The protocol is registered before the client looks it up by name.
std::string registeredProtocolName() {
    return HKBEventRequestProtocol().name();
}

std::optional<pl::Array> eventsOf(const ipc::Argument& answer) {
    if (const pl::Array* events = answer.value().ifArray()) {
        return *events;
    }
    // An answer that is not an array ends here, while an empty array is returned as such, so
    // callers can tell the two apart.
    return std::nullopt;
}

} // namespace

std::shared_ptr<HKBBlockEventClient>
HKBBlockEventClient::HKBClientWithDelegate(HKBBlockEventClientProtocol* delegate,
                                           notify::DistributedNotificationCenter* center) {
    auto client = std::make_shared<HKBBlockEventClient>(center);
    // Observation has already begun in the constructor; a ticket announced while no delegate is
    // set is dropped, not kept.
    client->setDelegate(delegate);
    return client;
}

// The service posts no start-up notification.
HKBBlockEventClient::HKBBlockEventClient(notify::DistributedNotificationCenter* center)
    : TavrelDistantObject(std::string(kWebBlockServiceName), registeredProtocolName(),
                          std::nullopt) {
    // The callback holds a bare `this`, so the registration is a member and ends with the client.
    observation_ =
        observeRootNotification(center, kWebBlockNotification, kWebBlockNotificationSender,
                                [this](const notify::DistributedNotification& notification) {
                                    blockEventNotification(notification);
                                });
}

HKBBlockEventClient::~HKBBlockEventClient() = default;

void HKBBlockEventClient::blockEventNotification(
    const notify::DistributedNotification& notification) {
    const std::optional<std::string> ticket =
        announcedTicket(notification, kWebBlockNotificationTicket);
    if (ticket && delegate_ != nullptr) {
        delegate_->HKBClientDidReceiveBlockEventsWithTicket(*this, *ticket);
    }
}

bool HKBBlockEventClient::blockEventsForTicketAsync(
    const std::string& ticket, std::function<void(std::optional<pl::Array>)> answered) {
    return forwardAsync(std::string(kBlockEventsForTicketSelector), {ticket},
                        [answered = std::move(answered)](ipc::CallOutcome outcome) {
                            answered(outcome.succeeded() ? eventsOf(outcome.result) : std::nullopt);
                        });
}

} // namespace tavrel
