// ScanWorkerPool: one scan worker per (user id, group id), launched on first use, quit when idle
// at a firing of the cleanup timer (every 60 s unless told otherwise), and retired all at once
// when the virus data changes, so that new scans start new workers while running scans finish on
// the old ones.
//
// Keys: "%d:%d" of uid and gid for live workers; a retired worker is kept under its description.
// Idle: a worker without leases (scan_worker.h). A worker whose end is announced leaves both maps;
// the pool waits for its process until it is reaped, so that a stop can wait for every one.
//
// Not for: deciding who may scan as whom (the scan dispatch decides which identity to ask for).
// Threads: the scan server's main thread; its timer runs on the run loop given.
#pragma once

#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/workerpool/scan_worker.h"

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tavrel::scanserver {

inline constexpr std::chrono::seconds kWorkerCleanupInterval{60};
// How long a stopping server waits for its workers to quit before it kills them: a worker notices
// its quit between two files, and most files take far less.
inline constexpr std::chrono::seconds kWorkerQuitLimit{5};
// How long it waits for a killed worker's end.
inline constexpr std::chrono::seconds kKilledWorkerReapLimit{2};

class ScanWorkerPool {
  public:
    explicit ScanWorkerPool(RunLoop& loop,
                            RunLoop::Duration cleanupInterval = kWorkerCleanupInterval);
    ~ScanWorkerPool();
    ScanWorkerPool(const ScanWorkerPool&) = delete;
    ScanWorkerPool& operator=(const ScanWorkerPool&) = delete;

    static std::string dictionaryKeyForUser(uid_t uid, gid_t gid);

    // The worker of that identity, launched now when there is none.
    std::shared_ptr<ScanWorker> workerForUser(uid_t uid, gid_t gid);
    void retireCurrentWorkers();
    // Sends "Quit" to every idle active worker and moves it to the quitting map.
    void cleanupWorkers();
    void removeScanWorker(const ScanWorker* worker);

    std::size_t activeCount() const { return activeWorkerPool_.size(); }
    std::size_t quittingCount() const { return quittingWorkerPool_.size(); }
    // Tells every worker, active or quitting, to quit (the server is stopping).
    void quitAll();
    // quitAll, then runs the loop until every worker process has ended, for at most `limit`;
    // those still running then are killed. None is left unreaped on return.
    void quitAllAndWait(RunLoop::Duration limit);

  private:
    void observe(const std::shared_ptr<ScanWorker>& worker);
    // Waits on the loop for the worker's process, when it has one that runs, and tells the
    // worker how it ended.
    void keepProcessOf(const std::shared_ptr<ScanWorker>& worker);
    bool anyProcessRuns() const;

    std::map<std::string, std::shared_ptr<ScanWorker>> activeWorkerPool_;
    std::map<std::string, std::shared_ptr<ScanWorker>> quittingWorkerPool_;
    std::map<const ScanWorker*, notify::LocalNotificationCenter::Registration> observations_;
    // Processes of workers that left the maps before their end, until reaped.
    std::list<process::ChildProcess> endingProcesses_;
    RunLoop& loop_;
    Timer timer_;
};

} // namespace tavrel::scanserver
