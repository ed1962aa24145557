// QDMScanExecutor: runs a scan on a kit thread with its own engine instance, and posts one
// QDMEventNotification (object: the executor) per event: threats (threat_keys.h), engine errors
// and fatal errors (event_keys.h), their texts localised by the localizer it is given.
//
// A run counts the scope's files (execution state 1), then scans them (state 2), applying the
// configured actions to infected files: disinfect and check the file is clean (action 1, else
// 5; 4 when the engine cannot disinfect), then move it into the infected-files folder (2, or 6)
// or delete it (3, or 7). The scan hears its live status through updateStatusFromLiveStatus at
// most every 100 ms and once at the end, then scanExecutionCompletedWithStatus ("ScanComplete"
// 1 when the run reached its end, else 0), after which QDMScanDidStopNotification is posted
// (object: the scan). Counters never go back. Files scanned counts the files the engine read; an
// item that could not be opened is an error instead. A fatal error (virus data or engine that
// cannot be loaded) stops the run before its first file and counts as one of its errors, so a
// stopped run never reads as a clean one.
//
// Files are opened without following links and without blocking, and checked with fstat: a
// FIFO, device or socket is never scanned and a link never leads out of the scope
// (scope_walker.h); an internal scan (group QDMScanGroupInternal) follows no link in its scope
// paths either. Each run keeps a local log where the scanning identity may write
// ("<home>/Library/Logs/Tavrel Anti-Virus Scans/<identifier>.log", for root
// "/Library/Logs/Tavrel Anti-Virus Scans/"), none otherwise.
//
// cancel() stops the run within one engine callback; no event is posted once it has returned.
// The scan server's ad-hoc executor derives from it and scans through QDMOrvexAdaptor.
//
// Threads: start, cancel and the accessors on any thread; the run, its events and the scan's
// status calls on the kit thread. Destroying the executor cancels and joins the run.
#pragma once

#include "outside/scankit/scan_configuration.h"
#include "platform/plist/value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace scankit {

class QDMScan;

// Localises the texts of events and logs; the kit's ScanLocalization implements it.
class QDMScanLocalizer {
  public:
    virtual ~QDMScanLocalizer() = default;
    // The text of a key in the localizer's language, the English text when it has none.
    virtual std::string localizedString(std::string_view key) const = 0;
};

// The folder of the scan logs a run as `uid` keeps, resolved under the root prefix; none for a
// user without a home.
std::optional<std::string> scanLogFolderOf(uid_t uid);

class QDMScanExecutor : public std::enable_shared_from_this<QDMScanExecutor> {
  public:
    // An executor without a scan, for scanning through QDMOrvexAdaptor.
    QDMScanExecutor();
    virtual ~QDMScanExecutor();
    QDMScanExecutor(const QDMScanExecutor&) = delete;
    QDMScanExecutor& operator=(const QDMScanExecutor&) = delete;

    // An executor that runs this scan; the configuration is the scan's.
    static std::shared_ptr<QDMScanExecutor> executorForScan(std::shared_ptr<QDMScan> scan);

    void setLocalizer(std::shared_ptr<QDMScanLocalizer> localizer);
    std::shared_ptr<QDMScanLocalizer> localizer() const;
    void setConfiguration(std::shared_ptr<QDMScanConfiguration> configuration);
    std::shared_ptr<QDMScanConfiguration> configuration() const;

    // Starts the scan's run on a kit thread; makes the local log first, so the scan's
    // getLocalLog answers once start returns. Nothing without a scan or when started before.
    void start();
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // Waits for the run to end (at once when none was started).
    void waitUntilFinished();
    std::optional<std::string> localLogPath() const;

    // Posts one event (QDMEventNotification, object: this executor) unless cancelled, and
    // writes its line to the local log.
    void postEvent(const pl::Dictionary& event);
    // A localised text (the English one without a localizer).
    std::string localized(std::string_view key) const;

  private:
    void run(std::shared_ptr<QDMScan> scan, std::vector<std::string> paths);
    void openLocalLog(const QDMScan& scan);
    void writeLog(const std::string& line);

    std::weak_ptr<QDMScan> scan_;
    mutable std::mutex mutex_; // guards localizer_, configuration_, logPath_, thread_
    std::shared_ptr<QDMScanLocalizer> localizer_;
    std::shared_ptr<QDMScanConfiguration> configuration_;
    std::optional<std::string> logPath_;
    int logDescriptor_ = -1; // written by the kit thread only
    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> cancelled_{false};
    // Held while an event is posted and while cancelling, so no event follows cancel().
    std::recursive_mutex postMutex_;
};

} // namespace scankit
