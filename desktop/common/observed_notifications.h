// Every distributed notification the desktop programs observe, and whose posts each accepts.
// Anyone on the machine may post any name (platform/notify), so a name that quits a program,
// raises a threat alert, edits the scan list or restarts a connection is taken only from root
// (the daemons and the installer); the agent's commands to the application and back only from
// the programs' own user; and a name that merely prompts a poll from anyone.
//
// observeNotification is the only way the programs add a distributed observer: a name missing
// from the table is a programming fault and throws.
//
// Threads: as DistributedNotificationCenter::addObserver (the centre's thread).
#pragma once

#include "platform/notify/distributed_center.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavrel::app {

// Posted by the desktop application, as root through its helper, when it edited system scans.
inline constexpr std::string_view kKVQSystemScansModifiedNotification = "KVQSystemScansModified";
inline constexpr std::string_view kGuiQuitNotification = "com.tavrel.gui.quit";
inline constexpr std::string_view kGuiForceQuitNotification = "com.tavrel.gui.quit.force";
inline constexpr std::string_view kUiQuitNotification = "com.tavrel.ui.quit";
inline constexpr std::string_view kMenuIconShowNotification = "com.tavrel.ui.menuicon.show";
inline constexpr std::string_view kMenuIconHideNotification = "com.tavrel.ui.menuicon.hide";
inline constexpr std::string_view kMenuIconQueryNotification = "com.tavrel.ui.menuicon.query";
inline constexpr std::string_view kMenuIconShownNotification = "com.tavrel.ui.menuicon.shown";
inline constexpr std::string_view kMenuIconHiddenNotification = "com.tavrel.ui.menuicon.hidden";
inline constexpr std::string_view kUpdateWindowShowNotification = "com.tavrel.ui.auwindow.show";

enum class Posters {
    RootOnly, // uid 0
    OwnUser,  // the observing process's own uid
    Anyone,
};

struct ObservedNotification {
    std::string_view name;
    Posters posters;
};

std::span<const ObservedNotification> observedNotifications();

// The table's rule for `name`; none for a name not in it.
std::optional<Posters> postersOf(std::string_view name);

// The observer options of the table's rule, for a process running as `ownUid`. Throws
// std::logic_error for a name not in the table.
notify::ObserverOptions observerOptionsFor(std::string_view name, uid_t ownUid);

// Adds an observer of `name` (about any object) that hears only the posters the table allows
// for a process running as `ownUid` (the real uid unless a test says otherwise). Throws
// std::logic_error for a name not in the table.
[[nodiscard]] notify::DistributedNotificationCenter::Registration
observeNotification(notify::DistributedNotificationCenter& center, std::string_view name,
                    notify::DistributedNotificationCenter::Handler handler, uid_t ownUid,
                    std::string* errorText = nullptr);

} // namespace tavrel::app
