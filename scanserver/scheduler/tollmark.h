// KVQTollmark: the scheduler of the scan server. It keeps, for every scan definition with
// scheduling on, one task per scheduled day and time, and starts the scan launcher Kinbolt as
// the scan's owner when a task comes due; it is vended as the service "KVQTollmark" (publish)
// so that the desktop application and Tollmark can schedule, unschedule, rename and list scans.
//
// Dates: each task's fire date is computed with the calendar in the system time zone, at
// scheduling and again after each firing, so a weekly 10:00 stays 10:00 local time across
// daylight-saving changes. One wall-clock timer is armed for the earliest task; it follows the
// clock when it is set. The owner reloads after clock and time-zone changes and after a wake.
//
// Service callers (kernel-verified uid): anyone may list and ask; scheduling, renaming and
// unscheduling need root or the scan's owner (a caller that is not root may only name itself as
// owner, and may not take over an identifier another user's scan holds); reloading needs root.
//
// Not for: reading scans to run them (Kinbolt does), nor waking the machine (the scan server
// asks nextScheduledScanDate and tells the power manager).
//
// Threads: made, used and destroyed on the thread of the run loop it is given (the scan server's
// main thread); the service's calls, the timer and the launches all run there, so there is no
// lock.
#pragma once

#include "outside/scankit/fire_date.h"
#include "outside/scankit/gjx_time.h"
#include "platform/ipc/server.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/runloop/wall_clock_timer.h"
#include "scanserver/scheduler/scan_definition_files.h"
#include "scanserver/scheduler/scan_launcher.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrel {
class KVQConnectionAuthenticator;
}

namespace tavrel::scheduler {

// Fire dates are counted by the kit's calendar (fire_date.h).
using scankit::Date;
using scankit::dayIndexOfName;
using scankit::fireDateForDay;
using scankit::nextWeeklyFireDate;

// One scheduled day and time of a scan, and when it fires next.
struct KVQScheduleEntry {
    std::string day_;
    scankit::GJXTime time_;
    Date fireDate_;
    // {"Identifier": scan identifier, "OwnerUID": owner uid}
    pl::Dictionary userInfo_;

    // "day | time | fire date | user info"
    std::string description() const;
};

// A scan known to the scheduler: its name, owner and tasks, sorted by fire date.
struct KVQScanEntry {
    std::string scanName_;
    uid_t ownerUID_ = 0;
    std::vector<KVQScheduleEntry> scheduledTasks_;

    // "name | tasks"
    std::string description() const;
};

enum class PostNotification { No, Yes };

class KVQTollmark {
  public:
    using Poster = std::function<void(std::string_view name, const pl::Dictionary& userInfo)>;

    struct Environment {
        std::shared_ptr<WallClock> clock = machineWallClock();
        std::shared_ptr<ScanLauncher> launcher = std::make_shared<ProcessScanLauncher>();
        // Distributed notifications; by default the process's centre.
        Poster post;
        // Kinbolt, resolved; by default kKinboltPath under the root prefix.
        std::string kinboltPath;
        // The folders a reload reads; by default scanFolderPaths().
        std::function<std::vector<ScanFolder>()> scanFolders;
    };

    // Holds no schedule until reloadScheduledScans or a scheduling. Throws std::runtime_error
    // when its timer cannot be made.
    KVQTollmark(RunLoop& loop, Environment environment);
    // Unpublishes, then drops every schedule without notification.
    ~KVQTollmark();
    KVQTollmark(const KVQTollmark&) = delete;
    KVQTollmark& operator=(const KVQTollmark&) = delete;

    // initWithName: vends the scheduler under `name` on the loop, behind the protocol checker
    // and the connection authenticator. False with *error when the name cannot be registered.
    bool publish(std::string_view name, std::string* error);
    bool isPublished() const { return connection_ != nullptr; }

    // Forgets every schedule, then schedules every enabled definition of the scan folders.
    void reloadScheduledScans();
    // Always true. Days that are not day names and times GJXTime cannot read are logged and
    // skipped; the notification is posted even when no task was made.
    bool scheduleScanWithName(const std::string& name, const std::string& identifier,
                              uid_t ownerUID, const pl::Array& days, const pl::Array& times);
    void renameScanWithIdentifier(const std::string& newName, const std::string& identifier);
    bool unscheduleScanWithIdentifier(const std::string& identifier,
                                      PostNotification post = PostNotification::Yes);
    bool scanIsScheduled(const std::string& identifier) const;
    std::vector<std::string> scheduledScanList() const;
    // The earliest fire date later than now; none without tasks.
    std::optional<Date> nextScheduledScanDate() const;
    void unloadScheduledScans();

    // The scans known now, by identifier.
    const std::map<std::string, KVQScanEntry, std::less<>>& scanEntries() const {
        return scanEntries_;
    }

  private:
    void armTimer();
    void launchDueScans();
    void launchScan(const KVQScheduleEntry& task);
    void scheduleDefinition(const ScanDefinitionFile& file);
    // The fire dates a scan's tasks wait for, before a reload or a new scheduling of it.
    std::vector<Date> pendingFireDates(const std::string& identifier) const;
    void post(std::string_view name, const std::string& identifier);

    ThreadAffinity affinity_;
    RunLoop& loop_;
    Environment environment_;
    std::map<std::string, KVQScanEntry, std::less<>> scanEntries_;
    // The entries as they were when a reload began; empty otherwise.
    std::map<std::string, KVQScanEntry, std::less<>> entriesBeforeReload_;
    WallClockTimer timer_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_;
    std::shared_ptr<ipc::DistantObject> rootObject_;
    // Last, so that it goes first: the name is unregistered before anything it serves is gone.
    std::unique_ptr<ipc::Server> connection_;
};

} // namespace tavrel::scheduler
