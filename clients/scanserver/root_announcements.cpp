/*
 * Registers handlers that hear only posts made by uid 0, and reads a text ticket out of a
 * notification's user info.
 */
#include "clients/scanserver/root_announcements.h"

namespace tavrel {

notify::DistributedNotificationCenter::Registration
observeRootNotification(notify::DistributedNotificationCenter* center, std::string_view name,
                        std::string_view object,
                        notify::DistributedNotificationCenter::Handler handler) {
    notify::DistributedNotificationCenter& observed =
        center != nullptr ? *center : notify::DistributedNotificationCenter::defaultCenter();
    // The sender filter travels with the registration: uid 0 alone is on the accepted list.
    return observed.addObserver(std::string(name), std::string(object), std::move(handler),
                                notify::ObserverOptions{.acceptedUids = std::vector<uid_t>{0}});
}

std::optional<std::string> announcedTicket(const notify::DistributedNotification& notification,
                                           std::string_view ticketKey) {
    const auto ticket = notification.userInfo.find(ticketKey);
    // A ticket of another type counts as absent, which also makes the dereference below valid.
    if (ticket == notification.userInfo.end() || !ticket->second.isString()) {
        return std::nullopt;
    }
    return *ticket->second.ifString();
}

} // namespace tavrel
