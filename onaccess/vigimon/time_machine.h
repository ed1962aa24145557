// Keeps the backup volume out of on-access scanning: the backup daemon's volume is excluded as
// one more path rule of the on-access extension whenever the extension is configured, and again
// whenever the backup daemon announces that its destination was mounted.
//
// The volume comes from the "BackupAlias" data of
// "/Library/Preferences/com.apple.TimeMachine.plist", read only under the trusted-file rule (a
// regular root-owned file nobody else may write). Our alias resolution: the data is the backup
// volume's mount path in UTF-8, used only when it is an absolute path naming an existing folder.
// Every failure sends nothing and logs nothing.
//
// Only notifications posted by root (or, under a temporary root, by the daemon's own user) are
// heard: any local user can post any name.
//
// Not for: the other path rules and the extension's records (vg_ipc.h).
// Threads: the observer on the main thread, inside the main run loop; the notification's rules
// are sent by a command of the control's command thread, as SendTimeMachineExclusion is.
#pragma once

#include "platform/notify/distributed_center.h"
#include "platform/runloop/thread_affinity.h"

#include <optional>
#include <string>

namespace tavrel::onaccess {

inline constexpr std::string_view kTimeMachinePreferences =
    "/Library/Preferences/com.apple.TimeMachine.plist";
inline constexpr std::string_view kBackupMountNotification =
    "com.apple.backupd.DestinationMountNotification";
inline constexpr std::string_view kBackupDaemonObject = "com.apple.backupd";

class TimeMachineObserver {
  public:
    // Registers with `centre` for the backup daemon's mount notification.
    explicit TimeMachineObserver(notify::DistributedNotificationCenter& centre);

    // Queues a command that sends the path rules again and then the backup volume, when one is
    // configured.
    void addTimeMachineExclusion();
    void notificationReceived(const notify::DistributedNotification& notification);

  private:
    ThreadAffinity affinity_;
    notify::DistributedNotificationCenter::Registration registration_;
};

// The backup volume's path ending in "/", as it would be sent; nullopt when none is configured
// or the preferences cannot be trusted.
std::optional<std::string> vg_time_machine_backup_path();

// Creates the one observer on the process's distributed notification centre (or `centre`).
void AddTimeMachineObserver();
void AddTimeMachineObserver(notify::DistributedNotificationCenter& centre);
void RemoveTimeMachineObserver();
// The observer's exclusion, at the end of every configuration of the extension; nothing when no
// observer exists. False when a write failed.
bool SendTimeMachineExclusion();

} // namespace tavrel::onaccess
