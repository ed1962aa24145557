/*
 * Turns the Time Machine preferences into one extra path rule and decides when it is sent. A mount
 * notification arrives on the main thread and only queues a command; that command, like the end of
 * each extension configuration, resolves the volume afresh, so no path is kept between sends. The
 * main thread owns the observer object, and the command thread reads nothing of it but the atomic
 * flag.
 */
#include "onaccess/vigimon/time_machine.h"

#include "onaccess/vg_log.h"
#include "onaccess/vigimon/vg_ipc.h"
#include "platform/trustedfile/trusted_file.h"

#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::onaccess {
namespace {

std::unique_ptr<TimeMachineObserver>& observer() {
    static std::unique_ptr<TimeMachineObserver> instance;
    return instance;
}

// Whether the observer exists, for the commands of the control's command thread.
std::atomic<bool> observing{false};

// The path rules again and then the backup volume, when one is configured: false when a write
// failed.
bool sendBackupVolumeRules() {
    const std::optional<std::string> path = vg_time_machine_backup_path();
    if (!path) {
        return true;
    }
    // vg_ipc_send_exclusions clears the extension's path rules first, so the backup rule has to
    // follow it. Its result is kept aside so that the volume is still sent after a failed write.
    const bool rules = vg_ipc_send_exclusions();
    return vg_ipc_send_backup_exclusion(*path) && rules;
}

} // namespace

std::optional<std::string> vg_time_machine_backup_path() {
    std::string refusal;
    const std::optional<pl::Dictionary> preferences =
        readTrustedDictionary(kTimeMachinePreferences, refusal);
    if (!preferences) {
        return std::nullopt;
    }
    const auto alias = preferences->find("BackupAlias");
    const pl::Data* data = alias == preferences->end() ? nullptr : alias->second.ifData();
    if (data == nullptr || data->empty()) {
        return std::nullopt;
    }
    std::string path(data->begin(), data->end());
    // A NUL would cut the rule short of the path that was checked.
    if (path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    // "/Volumes/Backup" becomes "/Volumes/Backup/"; a path already ending in a slash stays as it
    // is.
    if (!path.ends_with('/')) {
        path += '/';
    }
    return path;
}

TimeMachineObserver::TimeMachineObserver(notify::DistributedNotificationCenter& centre) {
    notify::ObserverOptions rootOnly;
    rootOnly.acceptedUids = std::vector<uid_t>{0, ::geteuid()};
    std::string error;
    registration_ = centre.addObserver(
        std::string(kBackupMountNotification), std::string(kBackupDaemonObject),
        [this](const notify::DistributedNotification& notification) {
            notificationReceived(notification);
        },
        std::move(rootOnly), &error);
    // A failed registration leaves the observer in place, so configurations still send the volume.
    if (!registration_) {
        vg_log_debug("AddTimeMachineObserver: %s", error);
    }
}

void TimeMachineObserver::addTimeMachineExclusion() {
    affinity_.check();
    vg_ipc_queue_command([] { sendBackupVolumeRules(); });
}

void TimeMachineObserver::notificationReceived(const notify::DistributedNotification&) {
    addTimeMachineExclusion();
}

void AddTimeMachineObserver() {
    AddTimeMachineObserver(notify::DistributedNotificationCenter::defaultCenter());
}

void AddTimeMachineObserver(notify::DistributedNotificationCenter& centre) {
    if (!observer()) {
        observer() = std::make_unique<TimeMachineObserver>(centre);
        observing = true;
    }
}

void RemoveTimeMachineObserver() {
    // Cleared before the observer goes, so later commands skip the backup rule.
    observing = false;
    observer().reset();
}

bool SendTimeMachineExclusion() {
    return !observing || sendBackupVolumeRules();
}

} // namespace tavrel::onaccess
