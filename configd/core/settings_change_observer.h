// How the daemon's own modules hear its settings changes: an observer of
// KVQGlobalSettingsDidChangeNotification on a distributed centre that accepts only root and this
// process's user, so that no other local user can make the daemon act on a change it forged.
//
// Not for: announcing changes (notification_poster.h), nor what a change means to its observer.
//
// Threads: call on the centre's thread; the handler runs there, from its run loop.
#pragma once

#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <functional>
#include <string_view>

namespace tavrel {

// The registration that keeps `handler` observing; empty when the centre cannot observe, which
// is logged as "Cannot observe settings changes for <observer>: <reason>".
[[nodiscard]] notify::DistributedNotificationCenter::Registration
observeGlobalSettingsChanges(notify::DistributedNotificationCenter& center,
                             std::string_view observer,
                             std::function<void(const pl::Dictionary& userInfo)> handler);

} // namespace tavrel
