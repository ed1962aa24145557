// Distributed notifications believed only from root, and the ticket they carry: how the clients
// of the event services outside the scan server (device control, web blocks) and the scan
// server's relays listen. Any local user can post any notification; only root's count here.
//
// Not for: notifications any user may send.
// Threads: the thread of the centre's run loop (the main thread for the default centre).
#pragma once

#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// Observes `name` about `object` posted by root on `center` (the default centre when null).
[[nodiscard]] notify::DistributedNotificationCenter::Registration
observeRootNotification(notify::DistributedNotificationCenter* center, std::string_view name,
                        std::string_view object,
                        notify::DistributedNotificationCenter::Handler handler);

// The ticket text under `ticketKey` of the notification's user info, or nullopt.
std::optional<std::string> announcedTicket(const notify::DistributedNotification& notification,
                                           std::string_view ticketKey);

} // namespace tavrel
