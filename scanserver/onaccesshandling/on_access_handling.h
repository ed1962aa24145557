// OnAccessHandling: what the scan server does with a threat the on-access service found. For
// each on-access alert (a type-1 notification record of source 1, taken only from root peers by
// the notification socket) it applies the clean-up settings: a single-component threat that was
// not disinfected is deleted or moved into the infected-files folder as "NonDisinfectAction"
// says; a multi-component threat with "EnableDisinfect" gets a clean-up scan in the root worker
// ("FileScanRequest"). It then lists the threat (the threat list's handleThreatDetailsMessage),
// writes its log lines (product log under "com.tavrel.vigimon", the on-access threat mail queue,
// the system log when "LogIntoSyslog") and posts "com.tavrel.vigimon.alert".
//
// Files are deleted and moved as root, in folders their owners control, so:
// - deletions and moves go through the kit's file manager, which walks every path component
//   without following links and checks again just before acting;
// - the infected-files folder must be a real folder owned by root, made 0700; a link or a folder
//   of another owner refuses the move (action 6);
// - "already in the folder" compares whole path components;
// - a record whose pathLen lies outside its path, or whose path, name or long name is not valid
//   UTF-8, is dropped with a log line.
//
// Clean-up scans: each request holds the root worker until the worker's "ScanStopped" of that
// request arrives, its first threat event arrives, or the worker ends, so a clean-up that finds
// nothing never holds the worker for ever.
//
// Moved files: a detection repeated after its file was moved answers the same new path for 60 s
// (read on an injectable clock).
//
// Not for: the record's reception (scanserver/notifysocket), threat identity and merge
// (scanserver/quarantine), the quarantine socket's clients, the worker's side of clean-up scans.
// Threads: the scan server's main thread only: alerts, threat events, worker messages and the
// clock's expiry all arrive there.
#pragma once

#include "clients/scanserver/notification_record.h"
#include "outside/scankit/pxr_scanner.h"
#include "platform/log/client.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/onaccesshandling/on_access_report.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/workerpool/scan_worker.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::scanserver {
class ScanWorkerPool;
}

namespace tavrel::onaccesshandling {

// How long a moved file's new path is remembered.
inline constexpr std::chrono::seconds kMovedFileLifetime{60};
// The subtype list of controlled applications.
inline constexpr std::string_view kPXRListPath = "/Library/Tavrel Anti-Virus/pxr.xml";

// Where the handling's effects leave the process; daemonOutputs() are the real ones.
struct OnAccessOutputs {
    // "com.tavrel.vigimon.alert" with the threat name as object.
    std::function<void(const std::string& name, const pl::Dictionary& userInfo)> postAlert;
    // tavrel_server_logmessage with source 4 (the on-access threat mail); the daemon's goes
    // through a ServerLogRelay thread.
    std::function<void(const std::string& text)> sendServerLog;
    // The product log under "com.tavrel.vigimon".
    std::function<void(const std::string& text)> writeProductLog;
    // The system log, line by line at level Notice (when "LogIntoSyslog").
    std::function<void(const std::string& text)> writeSystemLog;
};
OnAccessOutputs daemonOutputs();

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class OnAccessHandling final : public quarantine::ThreatListOnAccess {
  public:
    struct Environment {
        RunLoop* loop = nullptr;
        quarantine::QuarantineThreatList* threatList = nullptr;
        // Clean-up scans run in its root worker; none: no clean-up scan is started.
        scanserver::ScanWorkerPool* workerPool = nullptr;
        // Made the root worker's delegate for a clean-up scan (the scan dispatch), so the scan's
        // events reach the threat list like any worker's.
        scanserver::ScanWorkerDelegate* dispatcher = nullptr;
        OnAccessOutputs outputs;
        SteadyClock clock; // none: the steady clock
        // The subtype list; none: read from kPXRListPath when first needed.
        std::shared_ptr<scankit::KVQPXRScanner> pxrScanner;
    };

    explicit OnAccessHandling(Environment environment);
    ~OnAccessHandling() override;
    OnAccessHandling(const OnAccessHandling&) = delete;
    OnAccessHandling& operator=(const OnAccessHandling&) = delete;

    // KVQQuarantineServer_handleOnAccessAlert reaches this instance while it is set.
    static void setProcessHandling(OnAccessHandling* handling);
    static OnAccessHandling* processHandling();

    // Handles one alert completely (the fourteen steps); refused records are logged and dropped.
    void onaccessDetection(const notification::NotificationRecord& record);

    // ThreatListOnAccess: a threat event found on access. One carrying "ScanIdentifier" (a
    // clean-up scan's) ends that request and is logged.
    void onaccessThreatEventReceived(const pl::Dictionary& event) override;

    // True when the file is gone afterwards.
    bool onaccessDeleteFile(const std::string& path);
    // The new path inside the folder, or none (the folder must have been made).
    std::optional<std::string> onaccessMoveFile(const std::string& path, const std::string& folder);
    // Starts a clean-up scan of the threat's files in the root worker; its request id, or none
    // when nothing was started.
    std::optional<std::string> onaccessCleanupStart(std::uint64_t threatIdentifier);

    // The threat's log lines: server log record (source 4), product log, system log.
    void logOnAccessThreatEvent(const pl::Dictionary& event);
    void logOnAccessThreatStringToSyslog(const std::string& text);

    // For tests and diagnostics.
    std::size_t movedFileCount();
    std::size_t cleanupRequestCount() const { return onAccessCleanupRequests_.size(); }
    bool hasCleanupRequest(const std::string& requestIdentifier) const {
        return onAccessCleanupRequests_.contains(requestIdentifier);
    }

  private:
    struct MovedFile {
        std::string newPath;
        std::chrono::steady_clock::time_point madeAt;
    };
    struct CleanupRequest {
        scanserver::WorkerLease worker;
        notify::LocalNotificationCenter::Registration messages;
        notify::LocalNotificationCenter::Registration termination;
    };

    std::chrono::steady_clock::time_point now() const;
    void forgetExpiredMovedFiles();
    void endCleanupRequest(const std::string& requestIdentifier);
    void workerMessage(const std::string& requestIdentifier, const pl::Dictionary& message);
    std::optional<std::string> subtypeName(std::int32_t subtype);

    Environment environment_;
    std::map<std::string, MovedFile> onAccessMovedFiles_;
    std::map<std::string, CleanupRequest> onAccessCleanupRequests_;
    std::unique_ptr<log::Client> systemLogClient_;
    bool pxrLoaded_ = false;
    // The main thread that made the handling; alerts, events and clean-ups are checked there.
    ThreadAffinity affinity_;
};

} // namespace tavrel::onaccesshandling

// The notification socket's entry for type-1 records of source 1: hands the record to the
// process's OnAccessHandling (nothing while none is set).
void KVQQuarantineServer_handleOnAccessAlert(
    const tavrel::notification::NotificationRecord& record);
