// The rescans of the scan server's quarantine: whether the files of listed threats still hold
// them. A rescan runs after the engine's virus data changed (a quiet period of 10 s after the
// last change of "/Library/Tavrel Anti-Virus/JDF" or ".../VDB", then the current workers are
// retired so that a fresh root worker loads the new data), after a completed scan of all local
// drives, and when a quarantine client asks.
//
// KVQQuarantineRescanner runs one rescan: a scan "Quarantine Rescanner" (group 16, archives and
// controlled applications on, nothing disinfected, moved or deleted) of every component file of
// the listed threats, in the root worker, which it holds until the scan ends. The scan dispatch
// is the worker's delegate, so the rescan's threat events reach the threat list, which tells
// QuarantineRescans each threat found again. When the scan completes, the threats not found
// again leave the list ("NoLongerExists") as the removal rule allows (a file the rescan could not
// read, refused by on-access or its folder closed, says nothing about its threat: the threats
// in it or beneath that folder stay): a threat that needs a full
// scan only after a completed full scan as root, one that needs a reboot only when it was
// detected before the last boot. A rescan that stops early, a fatal-error event of its worker
// (whatever scan it belongs to) or the worker's end abort it: nothing is removed.
//
// While a rescan is pending further requests are ignored, and the ids a client removes become
// its ignored ids: the rescan does not list them again.
//
// Not for: the quarantine socket (which asks through QuarantineRescanControl), the threat list
// itself, or the store.
// Threads: the scan server's main thread only (the worker pool's and the threat list's).
#pragma once

#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/quarantine/rescan_control.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/rescan/virus_data_watch.h"
#include "scanserver/server/scan_server.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tavrel::rescan {

inline constexpr std::string_view kQuarantineRescannerScanName = "Quarantine Rescanner";
inline constexpr std::chrono::seconds kRescanQuietPeriod{10};
// The engine's two virus-data folders.
inline constexpr std::string_view kVirusDataFolderJDF = "/Library/Tavrel Anti-Virus/JDF";
inline constexpr std::string_view kVirusDataFolderVDB = "/Library/Tavrel Anti-Virus/VDB";

class QuarantineRescans;

class KVQQuarantineRescanner {
  public:
    KVQQuarantineRescanner(QuarantineRescans& owner, scanserver::ScanWorkerPool& pool,
                           scanserver::ScanWorkerDelegate& dispatcher);
    ~KVQQuarantineRescanner();
    KVQQuarantineRescanner(const KVQQuarantineRescanner&) = delete;
    KVQQuarantineRescanner& operator=(const KVQQuarantineRescanner&) = delete;

    // rescanFiles:afterRootFullScan:: starts the scan; tells the owner rescanDidStart first.
    void rescanFiles(const std::vector<std::string>& paths, bool afterRootFullScan);
    const std::string& scanID() const { return scanID_; }
    bool isIgnoringThreatID(std::uint64_t identifier) const;
    void setIgnoringThreatIDs(const std::vector<std::uint64_t>& identifiers);
    bool rescanStartedAfterFullRootScan() const { return afterFullScanStartedAsRoot_; }

  private:
    void workerMessage(const pl::Dictionary& message);
    void end(bool complete);

    QuarantineRescans& owner_;
    scanserver::ScanWorkerPool& pool_;
    scanserver::ScanWorkerDelegate& dispatcher_;
    scanserver::WorkerLease scanWorker_;
    std::set<std::uint64_t> ignoredIDs_;
    std::string scanID_;
    bool afterFullScanStartedAsRoot_ = false;
    bool ended_ = false;
    notify::LocalNotificationCenter::Registration messageObservation_;
    notify::LocalNotificationCenter::Registration terminationObservation_;
};

class QuarantineRescans final : public quarantine::QuarantineRescanControl,
                                public quarantine::ThreatListRescans,
                                public scanserver::ScanServerRescans {
  public:
    // All must outlive the rescans; the dispatcher becomes the rescan worker's delegate.
    QuarantineRescans(RunLoop& loop, quarantine::QuarantineThreatList& threatList,
                      scanserver::ScanWorkerPool& pool, scanserver::ScanWorkerDelegate& dispatcher,
                      std::chrono::seconds quietPeriod = kRescanQuietPeriod);
    ~QuarantineRescans() override;
    QuarantineRescans(const QuarantineRescans&) = delete;
    QuarantineRescans& operator=(const QuarantineRescans&) = delete;

    // Watches the virus-data folders under the root prefix; false with *error when it cannot
    // (the server then runs without rescans after updates).
    bool startWatchingVirusData(std::string* error);
    // A virus-data folder changed: restarts the quiet period (resetRescanTimer).
    void virusDataChanged() { rescanDelay_.changed(); }

    // QuarantineRescanControl (the quarantine socket).
    void rescanAllThreats() override;
    void clientRemovedThreatIDs(const std::vector<std::uint64_t>& identifiers) override;
    // ScanServerRescans and ThreatListRescans.
    bool isRescan(const std::string& scanIdentifier) override;
    void rescanAllThreatsAfterFullRootScanCompleted(bool rootWorker) override;
    void rescanDidFindThreat(const std::string& scanIdentifier, std::uint64_t identifier) override;
    bool isIgnoringThreatID(const std::string& scanIdentifier, std::uint64_t identifier) override;
    bool rescanStartedAfterFullRootScan(const std::string& scanIdentifier) override;

    // From the rescanner.
    void rescanDidStart(const std::string& scanIdentifier);
    void rescanDidFinish(const std::string& scanIdentifier);
    void rescanDidAbort(const std::string& scanIdentifier);
    // The rescan's engine error about `path`: the file, or the folder holding it, was not read.
    void rescanCouldNotRead(const std::string& scanIdentifier, const std::string& path);

    bool isRescanPending() const { return !rescanUnfoundThreatIDs_.empty(); }

  private:
    void forget(const std::string& scanIdentifier);
    KVQQuarantineRescanner* runningRescanner(const std::string& scanIdentifier) const;

    RunLoop& loop_;
    quarantine::QuarantineThreatList& threatList_;
    scanserver::ScanWorkerPool& pool_;
    scanserver::ScanWorkerDelegate& dispatcher_;
    std::map<std::string, std::set<std::uint64_t>> rescanUnfoundThreatIDs_;
    std::unique_ptr<KVQQuarantineRescanner> rescanner_;
    VirusDataRescanDelay rescanDelay_;
    std::unique_ptr<VirusDataWatch> virusDataWatch_;
    // The main thread that made the rescans; the threat list's and the pool's calls come there.
    ThreadAffinity affinity_;
};

} // namespace tavrel::rescan
