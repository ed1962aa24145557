// KVQScanManager: the desktop application's one list of scans. Every window, panel, script
// command and menu action that shows, starts, edits or deletes a scan goes through it. It loads
// the default scan, the user's scans and the system scans, keeps each attached to the scan
// server, saves user scans, keeps the scheduler service "KVQTollmark" in step with each scan's
// schedule, follows the scan server's notifications about scheduled, added and removed system
// scans, and asks the rights to stop and delete system scans.
//
// Local notifications, on LocalNotificationCenter::defaultCenter() with the manager as object:
// "KVQScanAdded" {"ScanObject": identifier}, "KVQScanRemoved" {"ScanIdentifier"},
// "KVQScanUpdated" {"ScanObject": identifier}, and the reposted "KVQSystemScansAdded" and
// "KVQSystemScansRemoved" with the distributed notification's user info. (The scan itself is
// found by scanForIdentifier: a property list carries no objects.)
//
// Scan names are looked up by exact equality ignoring case and diacritics; "*" and "?" are
// ordinary characters, so a script naming "*" reaches only a scan named "*".
//
// Threads: the GUI thread only. Rights are asked off it (AuthorizationAsker); the stop or delete
// that needed one continues in the answer, on the GUI thread.
#pragma once

#include "clients/scanserver/client_scan.h"
#include "desktop/common/authorization_lock.h"
#include "platform/notify/distributed_center.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::app {

inline constexpr std::string_view kKVQScanAddedNotification = "KVQScanAdded";
inline constexpr std::string_view kKVQScanRemovedNotification = "KVQScanRemoved";
inline constexpr std::string_view kKVQScanUpdatedNotification = "KVQScanUpdated";
inline constexpr std::string_view kScanObjectKey = "ScanObject";
inline constexpr std::string_view kScanIdentifierKey = "ScanIdentifier";
// Posted when the scheduler's answers go missing and when they are all in again, with
// {"Waiting": bool}; the windows say meanwhile that schedule changes wait for the scheduler.
inline constexpr std::string_view kKVQSchedulerWaitingNotification = "KVQSchedulerWaiting";
inline constexpr std::string_view kSchedulerWaitingKey = "Waiting";
// How long a scheduler call may go unanswered before the windows say so: a person notices a
// quarter second.
inline constexpr std::chrono::milliseconds kSchedulerAnswerPatience{250};

// The three calls the model makes on the scheduler service. Each may raise ns::Exception. The
// real link sends them without waiting and logs a failure when it comes back; the model keeps one
// link, so that its calls reach the scheduler in the order they were made.
class ScanSchedulerLink {
  public:
    virtual ~ScanSchedulerLink() = default;
    virtual void scheduleScan(const std::string& name, const std::string& identifier, uid_t owner,
                              const std::vector<std::string>& days,
                              const std::vector<std::string>& times) = 0;
    virtual void unscheduleScan(const std::string& identifier) = 0;
    virtual void renameScan(const std::string& name, const std::string& identifier) = 0;

    // Heard with true once a call has gone kSchedulerAnswerPatience without its answer, and with
    // false once every call sent has its answer or its failure.
    void setWaitingListener(std::function<void(bool waiting)> listener) {
        waitingListener_ = std::move(listener);
    }

  protected:
    void tellWaiting(bool waiting) const {
        if (waitingListener_) {
            waitingListener_(waiting);
        }
    }

  private:
    std::function<void(bool waiting)> waitingListener_;
};

// The real link: a proxy of "KVQTollmark" with the scheduler's protocol, as Tollmark calls it,
// used from a thread with a run loop (the answers arrive on it).
std::unique_ptr<ScanSchedulerLink> makeTollmarkLink();

using ScanPtr = std::shared_ptr<scanclient::ClientScan>;

// What the model reads and calls outside itself; tests replace parts.
struct ScanManagerEnvironment {
    // ClientScan::scanWithIdentifier; raises ns::Exception for a scan that cannot be loaded.
    std::function<ScanPtr(const std::string&)> loadScan;
    // The stored copy of a scan as the kit reads it (raises like loadScan).
    std::function<std::shared_ptr<scankit::QDMScan>(const std::string&)> loadStoredScan;
    std::function<std::vector<std::string>()> systemScanIdentifiers;
    std::function<std::vector<std::string>()> userScanIdentifiers;
    // Runs `retry` after `pause` on the GUI thread, without holding it meanwhile: the next load
    // attempt (the kit's folder may be mid-write).
    std::function<void(std::chrono::milliseconds, std::function<void()>)> retryLater;
    std::function<std::unique_ptr<ScanSchedulerLink>()> makeScheduler;
    // Whether a right is defined (rights database, or the polkit policy).
    std::function<bool(std::string_view)> rightDefined;
    // Tells the user that the scan named `name` could not be saved, and why.
    std::function<void(const std::string& name, const std::string& reason)> reportSaveFailure;
    // Whether the user may scan as root (the passive scanning right without interaction).
    std::function<bool(const scanclient::ClientScan&)> canRunAsRoot;
    // Asks a right for this process, with interaction; the answer comes on the GUI thread.
    std::function<void(std::string, std::function<void(bool)>)> askRight;
    uid_t uid = 0;
    // Where the six scan-server notifications are observed; none: not observed.
    notify::DistributedNotificationCenter* center = nullptr;

    // The real ones, rights through `backend` asked on `loop`.
    static ScanManagerEnvironment standard(RunLoop& loop,
                                           std::shared_ptr<security::AuthorizationBackend> backend);
};

class KVQScanManager {
  public:
    static constexpr int kLoadAttempts = 10;
    static constexpr std::chrono::milliseconds kLoadRetryPause{500};
    // errAuthorizationDenied: a right the policy does not define.
    static constexpr int kAuthorizationDenied = -60005;

    explicit KVQScanManager(ScanManagerEnvironment environment);
    ~KVQScanManager();
    KVQScanManager(const KVQScanManager&) = delete;
    KVQScanManager& operator=(const KVQScanManager&) = delete;

    // The application's instance, made on first use with the standard environment on the GUI
    // thread's loop; then reloadUserScans, reloadSystemScans and setupAuthorization, in order.
    static KVQScanManager& sharedManager();
    // At quit, when sharedManager was made: waits, `wait` at most in all, until what the scans'
    // connections were asked to send is written. A stop is answered once it is queued, and the
    // instance lives until the process ends, so without this a stop answered just before the
    // program quits could be dropped.
    static void finishSending(std::chrono::milliseconds wait);
    // Loads as sharedManager does after making it.
    void loadAll();

    const std::vector<ScanPtr>& scans() const { return scans_; }
    ScanPtr defaultScan() const;
    ScanPtr scanForName(std::string_view name) const;
    ScanPtr scanForIdentifier(std::string_view identifier) const;
    // "name" or "identifier": the first scan whose value equals `value` ignoring case and
    // diacritics (no wildcards).
    ScanPtr scanForKey(std::string_view key, std::string_view value) const;
    std::vector<std::string> scanNames() const;
    std::optional<std::size_t> indexOfScanWithIdentifier(std::string_view identifier) const;

    void addScan(ScanPtr scan);
    ScanPtr addScanWithUniqueName();
    std::string uniqueScanNameWithPrefix(const std::string& prefix) const;
    void duplicateScanWithIdentifier(const std::string& identifier);
    void removeScanWithIdentifier(const std::string& identifier);
    // A scan that cannot be saved is reported, and the scheduler gets no run of it: it keeps the
    // stored copy's runs, or none when there is no stored copy.
    void updateScan(const ScanPtr& scan);
    void saveAllUserScans();

    // The indexed accessors of scripting and addScan. Removing a system scan asks the delete
    // right first and then asks the server to delete it. The default scan is never removed.
    void insertObjectInScansAtIndex(ScanPtr scan, std::size_t index);
    // `done` hears whether the removal went ahead (a refused right: false), on the GUI thread.
    void removeObjectFromScansAtIndex(std::size_t index, std::function<void(bool)> done = {});
    void replaceInScansAtIndex(ScanPtr scan, std::size_t index);

    void reloadUserScans();
    void reloadSystemScans();
    void reloadScanForGroup(std::uint32_t group);
    void loadScansWithIdentifiers(const std::vector<std::string>& identifiers);

    // Asks the right for this process; `answer(true)` when granted, on the GUI thread.
    void acquireRight(const std::string& right, std::function<void(bool)> answer);
    // 0 when both system-scan rights are defined, else kAuthorizationDenied.
    int setupAuthorization() const;

    // Starts a scan as root when the user may: the scanning right (destructive for a
    // destructive scan) is asked first, off the GUI thread, and the start carries its form; a
    // refused right starts nothing. A user who may not scan as root starts it as themselves.
    void startScan(const ScanPtr& scan);
    void startScanWithCurrentPrivileges(const ScanPtr& scan);
    bool canRunAsRoot(const ScanPtr& scan) const;

    // Stops a scan: a running system scan only after the stop right was granted, with its form.
    // `done` hears whether the stop was sent (a refused right: false), on the GUI thread.
    void stopScan(const ScanPtr& scan, std::function<void(bool)> done = {});
    // Deletes a scan by identifier as removeObjectFromScansAtIndex does (a system scan only after
    // the delete right was granted: the server deletes it and announces the removal).
    void deleteScanWithIdentifier(const std::string& identifier);

    // The six distributed notifications (tests call them directly).
    void scanScheduled(const pl::Dictionary& userInfo, bool scheduled);
    void systemScansAdded(const pl::Dictionary& userInfo, bool repost = true);
    void systemScansRemoved(const pl::Dictionary& userInfo, bool repost = true);
    void systemScansModified(const pl::Dictionary& userInfo);
    void scanServerStarting();
    // Whether a scheduler call has gone unanswered past kSchedulerAnswerPatience.
    bool schedulerAwaitsAnswer() const { return schedulerWaiting_; }

  private:
    void post(std::string_view name, pl::Dictionary userInfo);
    void postAdded(const ScanPtr& scan);
    void postRemoved(const std::string& identifier);
    void updateScheduler(const std::function<void(ScanSchedulerLink&)>& call);
    void sendDelete(const ScanPtr& scan);
    void observeServer();
    // One load attempt of `identifier`; a failed one tries again later, up to kLoadAttempts.
    void loadScanWithIdentifier(const std::string& identifier, int attempt);
    void addLoadedScan(const ScanPtr& scan);
    // Saves a user or default scan; a failure is logged and told to the user.
    bool saveScanOrReport(const ScanPtr& scan);

    ScanManagerEnvironment environment_;
    std::vector<ScanPtr> scans_;
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
    std::unique_ptr<ScanSchedulerLink> scheduler_;
    bool schedulerWaiting_ = false;
    // Retries scheduled for later hold it weakly: none runs once the model is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ThreadAffinity affinity_;
};

// Whether two names are the same to a user: equal after canonical decomposition with the
// combining marks dropped and the case folded ("Café" and "cafe").
bool namesMatch(std::string_view left, std::string_view right);

} // namespace tavrel::app
