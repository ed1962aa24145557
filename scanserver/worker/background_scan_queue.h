// The worker's background scanning: "FileScanRequest" jobs of the scan server, queued in arrival
// order and scanned one after another by one background thread with an AdHocScanExecutor. Every
// event of a job goes to the server tagged with the job's "ScanIdentifier", and every job ends
// with "ScanStopped" {"ScanIdentifier", "ScanComplete": 1, or 0 when it was cancelled}, whether
// or not it found anything, so the server knows the job is over.
//
// The thread starts with the first job; the queue waits up to 10 s for it to come up, and a
// thread that does not is an internal error (raised as std::logic_error). It ends when the
// connection goes or the queue is stopped.
//
// Not for: scans of "ScanStart" (ServerScan), clean-ups of quarantined threats.
// Threads: queueJob, setConnection and stop on the worker's main thread; the background thread
// scans, and writes to the connection directly (the connection serialises output).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/plist/value.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrel::scanworker {

class AdHocScanExecutor;

inline constexpr std::chrono::seconds kBackgroundThreadStartWait{10};

class BackgroundScanQueue {
  public:
    BackgroundScanQueue() = default;
    // Stops the thread (cancelling the job it scans) and waits for it.
    ~BackgroundScanQueue();
    BackgroundScanQueue(const BackgroundScanQueue&) = delete;
    BackgroundScanQueue& operator=(const BackgroundScanQueue&) = delete;

    // The connection the jobs report on; null ends the thread after its current job.
    void setConnection(std::shared_ptr<scanclient::IPCConnection> connection);
    // backgroundScanQueueJob: starts the thread when none runs, then appends the job.
    void backgroundScanQueueJob(const pl::Dictionary& job);
    // Cancels the job being scanned, drops the waiting ones and waits for the thread.
    void stop();

    std::size_t waitingJobCount() const;

  private:
    void startThread();
    void run();
    void relayEvent(const AdHocScanExecutor& executor, const pl::Dictionary& event);
    std::shared_ptr<scanclient::IPCConnection> connection() const;

    // Guards everything below; the condition signals jobs, the thread's start and stopping.
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<pl::Dictionary> backgroundScanJobQueue_;
    std::shared_ptr<scanclient::IPCConnection> connection_;
    std::shared_ptr<AdHocScanExecutor> executor_; // while the thread runs
    bool threadStarted_ = false;
    bool stopping_ = false;
    std::thread backgroundScanThread_;
};

} // namespace tavrel::scanworker
