// ScanWorker: the scan server's handle of one scan worker, a TavrelAVAgent process running as one
// user and group (or, for the root worker only and when the environment sets
// ScanWorkersInThreads, a thread of the server), connected over a socket pair on which scan IPC
// messages travel. It launches the worker, passes the worker's messages to its delegate, and
// announces the worker's end with the local notification "ScanWorkerDidTerminateNotification"
// (object: the worker) on the process's LocalNotificationCenter.
//
// The child gets its end of the pair on descriptor 3 and nothing above it, priority nice 10, an
// environment holding only TAVREL_ROOT when that is set, and, when its user is not the server's,
// that user's identity, groups looked up before the fork (platform/process). A launch that
// fails (no socket pair, no account, no program, fork) still announces the worker's end, from
// the run loop, so a scan handed to it stops instead of seeming to run for ever.
//
// Leases: scan records and requests hold a WorkerLease for as long as they use the worker; a
// worker without leases is idle (ScanWorkerPool quits idle workers).
//
// Not for: choosing workers (scan_worker_pool.h), what the messages mean (the scan dispatch).
// Threads: the scan server's main thread (the thread whose run loop launched it).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/plist/value.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace tavrel::scanserver {

inline constexpr std::string_view kScanWorkerDidTerminateNotification =
    "ScanWorkerDidTerminateNotification";
inline constexpr std::string_view kScanWorkerDidReceiveMessageNotification =
    "ScanWorkerDidReceiveMessageNotification";
// Any value makes the root worker a thread of the server (for debugging).
inline constexpr std::string_view kScanWorkersInThreadsVariable = "ScanWorkersInThreads";
// Where the child finds its end of the socket pair.
inline constexpr int CHILD_SOCKET_FILENO = 3;
inline constexpr int kWorkerNiceIncrement = 10;
inline constexpr std::string_view kWorkerProgramName = "TavrelAVAgent";

class ScanWorker;

// A thread of the server serving the worker's end of the pair (doWork), instead of a process.
class TavrelAntiVirusThread {
  public:
    explicit TavrelAntiVirusThread(UniqueFd socket);
    // Waits for doWork to end: close the server's end first.
    ~TavrelAntiVirusThread();
    TavrelAntiVirusThread(const TavrelAntiVirusThread&) = delete;
    TavrelAntiVirusThread& operator=(const TavrelAntiVirusThread&) = delete;

  private:
    std::thread thread_;
};

class ScanWorkerDelegate {
  public:
    virtual ~ScanWorkerDelegate() = default;
    virtual void scanWorkerDidReceiveMessage(ScanWorker& worker, const pl::Dictionary& message) = 0;
};

class ScanWorker final : public scanclient::IPCConnectionDelegate,
                         public std::enable_shared_from_this<ScanWorker> {
  public:
    ScanWorker() = default;
    ~ScanWorker() override;
    ScanWorker(const ScanWorker&) = delete;
    ScanWorker& operator=(const ScanWorker&) = delete;

    // The worker program: TavrelAVAgent in the folder of the running program (the server's
    // bundle folder), unless replaced (tests of the pool without the server).
    static std::string workerProgramPath();
    static void setWorkerProgramPath(std::string path);

    // Launches the worker; false when it could not (its end is then announced from the loop).
    bool launchWithUser(uid_t uid, gid_t gid);
    void sendMessage(const pl::Dictionary& message);

    ScanWorkerDelegate* delegate() const { return delegate_; }
    void setDelegate(ScanWorkerDelegate* delegate) { delegate_ = delegate; }
    bool isRunning() const { return workerPID_ != 0; }
    bool isThread() const { return isThread_; }
    bool isRoot() const { return uid_ == 0 && gid_ == 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    pid_t workerPID() const { return workerPID_; }
    bool hasTerminated() const { return terminated_; }
    // The worker's process until it is reaped (empty for a thread worker or a failed launch);
    // whoever takes it waits for its end and tells the worker through processEnded.
    process::ChildProcess takeProcess();
    // Records how the worker's process ended and logs an unusual end.
    void processEnded(process::ExitStatus status);
    // How the child process ended, once known (a thread worker has none).
    std::optional<process::ExitStatus> exitStatus() const { return exitStatus_; }
    std::string description() const;

    int leaseCount() const { return leases_; }

    void connectionTerminated(scanclient::IPCConnection& connection) override;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override;

  private:
    friend class WorkerLease;
    bool launchThread(UniqueFd workerEnd);
    bool launchProcess(UniqueFd workerEnd, uid_t uid, gid_t gid);
    // Announces the end once; later calls do nothing.
    void terminated();
    void terminateSoon();

    ScanWorkerDelegate* delegate_ = nullptr;
    std::shared_ptr<scanclient::IPCConnection> taskIPC_;
    process::ChildProcess child_;
    std::unique_ptr<TavrelAntiVirusThread> thread_;
    pid_t workerPID_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool isThread_ = false;
    bool terminated_ = false;
    std::optional<process::ExitStatus> exitStatus_;
    int leases_ = 0;
};

// A use of a worker: while one exists the worker is not idle. Move-only; main thread.
class WorkerLease {
  public:
    WorkerLease() = default;
    explicit WorkerLease(std::shared_ptr<ScanWorker> worker);
    WorkerLease(WorkerLease&& other) noexcept;
    WorkerLease& operator=(WorkerLease&& other) noexcept;
    ~WorkerLease();
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;

    ScanWorker* get() const { return worker_.get(); }
    ScanWorker* operator->() const { return worker_.get(); }
    const std::shared_ptr<ScanWorker>& shared() const { return worker_; }
    explicit operator bool() const { return worker_ != nullptr; }
    void reset();

  private:
    std::shared_ptr<ScanWorker> worker_;
};

} // namespace tavrel::scanserver
