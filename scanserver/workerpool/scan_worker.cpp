/*
 * Starts one worker on the far end of a socket pair, relays its messages and reports its end. A
 * launch builds the pair and the connection first, then runs the worker as a thread or a child
 * process. A child's death shows up twice, in no fixed order: as the connection's end, which leads
 * to the announcement, and as an exit status, which is recorded and, if unusual, logged. A
 * shared_ptr must own the worker before launch, because callbacks reach it through weak pointers.
 */
#include "scanserver/workerpool/scan_worker.h"

#include "clients/scanserver/scan_server_constants.h"
#include "platform/notify/local_center.h"
#include "scanserver/worker/scan_child.h"
#include "scanserver/workerpool/daemon_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::scanserver {

namespace {

std::string& programPathOverride() {
    static std::string path;
    return path;
}

} // namespace

// release() gives the bare descriptor to the thread, so destroying the parameter does not close it
// under doWork.
TavrelAntiVirusThread::TavrelAntiVirusThread(UniqueFd socket)
    : thread_([fd = socket.release()] { scanworker::doWork(fd); }) {}

TavrelAntiVirusThread::~TavrelAntiVirusThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

ScanWorker::~ScanWorker() {
    if (taskIPC_) {
        // The delegate goes first: a callback out of close() would reach shared_from_this, which
        // throws once the last owner is gone.
        taskIPC_->setDelegate(nullptr);
        taskIPC_->close();
    }
    // Joins a thread worker, so it must follow close(): with the connection still open, the join
    // could wait for ever.
    thread_.reset();
    // The child learns of our end through its socket and ends soon: the loop reaps it then.
    if (child_ && !exitStatus_) {
        if (RunLoop* loop = RunLoop::current()) {
            process::reapWhenEnded(std::move(child_), *loop);
        }
    }
}

std::string ScanWorker::workerProgramPath() {
    if (!programPathOverride().empty()) {
        return programPathOverride();
    }
    // The error_code overload does not throw; a failed read gives an empty path, which
    // launchProcess treats as a missing program. A server at /opt/av/server gives
    // /opt/av/TavrelAVAgent.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::string();
    }
    return (self.parent_path() / kWorkerProgramName).string();
}

void ScanWorker::setWorkerProgramPath(std::string path) {
    programPathOverride() = std::move(path);
}

std::string ScanWorker::description() const {
    char text[96];
    std::snprintf(text, sizeof(text), "<ScanWorker %p pid %d uid %u gid %u>",
                  static_cast<const void*>(this), static_cast<int>(workerPID_), uid_, gid_);
    return text;
}

bool ScanWorker::launchWithUser(uid_t uid, gid_t gid) {
    int ends[2];
    // Close-on-exec matters: a child that inherited the server's end would hold it open and never
    // see the server hang up.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        serverLog(log::Level::Error,
                  std::string("ScanWorker: socketpair failed: ") + std::strerror(errno));
        terminateSoon();
        return false;
    }
    UniqueFd serverEnd(ends[0]);
    UniqueFd workerEnd(ends[1]);
    taskIPC_ = scanclient::IPCConnection::create(std::move(serverEnd), this);
    if (!taskIPC_) {
        terminateSoon();
        return false;
    }
    // Threads run as the server: only the root worker may be one.
    if (std::getenv(pl::key(kScanWorkersInThreadsVariable).c_str()) != nullptr && uid == 0 &&
        gid == 0) {
        return launchThread(std::move(workerEnd));
    }
    return launchProcess(std::move(workerEnd), uid, gid);
}

bool ScanWorker::launchThread(UniqueFd workerEnd) {
    isThread_ = true;
    thread_ = std::make_unique<TavrelAntiVirusThread>(std::move(workerEnd));
    return true;
}

// workerEnd is held by value, so the server's copy closes on return. Were it kept open, the
// child's death would not show as the connection's end.
bool ScanWorker::launchProcess(UniqueFd workerEnd, uid_t uid, gid_t gid) {
    // Clearing the delegate before the close keeps the end from being announced inside the launch;
    // terminateSoon posts it for later.
    const auto fail = [this](const std::string& why) {
        serverLog(log::Level::Error, "ScanWorker: worker launch failed: " + why);
        taskIPC_->setDelegate(nullptr);
        taskIPC_->close();
        terminateSoon();
        return false;
    };
    process::LaunchOptions options;
    options.path = workerProgramPath();
    if (options.path.empty() || ::access(options.path.c_str(), X_OK) != 0) {
        return fail("no worker program at \"" + options.path + "\"");
    }
    options.arguments = {options.path};
    if (const char* root = std::getenv("TAVREL_ROOT")) {
        options.environment.push_back(std::string("TAVREL_ROOT=") + root);
    }
    options.descriptors.push_back({workerEnd.get(), CHILD_SOCKET_FILENO});
    options.niceIncrement = kWorkerNiceIncrement;
    // A worker for the server's own user keeps the server's identity (the root worker, or a
    // root client whose group is not 0); every other worker drops to its user for good.
    if (uid != ::getuid()) {
        std::string error;
        options.identity = process::lookupIdentity(uid, gid, &error);
        // Going on without an identity would run this user's worker as the server's user.
        if (!options.identity) {
            return fail(error);
        }
    }
    std::string error;
    child_ = process::launch(options, &error);
    if (!child_) {
        return fail(error);
    }
    workerPID_ = child_.pid();
    uid_ = uid;
    gid_ = gid;
    std::weak_ptr<ScanWorker> weak = weak_from_this();
    if (RunLoop* loop = RunLoop::current()) {
        child_.watchExit(*loop, [weak](process::ExitStatus status) {
            if (auto self = weak.lock()) {
                self->processEnded(status);
            }
        });
    }
    return true;
}

void ScanWorker::processEnded(process::ExitStatus status) {
    exitStatus_ = status;
    if (status.signaled) {
        serverLog(log::Level::Notice,
                  description() + " ended by signal " + std::to_string(status.signal));
    } else if (status.code != 0) {
        serverLog(log::Level::Notice,
                  description() + " exited with status " + std::to_string(status.code));
    }
}

process::ChildProcess ScanWorker::takeProcess() {
    // Once the status is known the process is reaped, so the caller gets an empty handle and
    // nothing to wait for.
    if (exitStatus_) {
        return process::ChildProcess();
    }
    return std::move(child_);
}

void ScanWorker::sendMessage(const pl::Dictionary& message) {
    if (taskIPC_) {
        taskIPC_->sendMessage(message);
    }
}

void ScanWorker::connectionTerminated(scanclient::IPCConnection&) {
    // The child is reaped by its exit watch; the connection's end is what ends the worker.
    workerPID_ = 0;
    terminated();
}

void ScanWorker::connectionDidReceiveMessage(scanclient::IPCConnection&,
                                             const pl::Dictionary& message) {
    // The delegate or an observer may drop the last outside reference; this one keeps the object
    // valid until the post returns.
    auto keepAlive = shared_from_this();
    if (delegate_ != nullptr) {
        delegate_->scanWorkerDidReceiveMessage(*this, message);
    }
    notify::LocalNotificationCenter::defaultCenter().post(
        pl::key(kScanWorkerDidReceiveMessageNotification), this, message);
}

void ScanWorker::terminated() {
    if (terminated_) {
        return;
    }
    // Set before the post, so an observer that leads back here finds the end already announced.
    terminated_ = true;
    auto keepAlive = shared_from_this();
    notify::LocalNotificationCenter::defaultCenter().post(
        pl::key(kScanWorkerDidTerminateNotification), this);
}

void ScanWorker::terminateSoon() {
    std::weak_ptr<ScanWorker> weak = weak_from_this();
    if (RunLoop* loop = RunLoop::current()) {
        loop->post([weak] {
            if (auto self = weak.lock()) {
                self->terminated();
            }
        });
    }
}

WorkerLease::WorkerLease(std::shared_ptr<ScanWorker> worker) : worker_(std::move(worker)) {
    if (worker_) {
        ++worker_->leases_;
    }
}

// The count does not change: a single lease leaves it at 1, and the emptied source subtracts
// nothing when destroyed.
WorkerLease::WorkerLease(WorkerLease&& other) noexcept : worker_(std::move(other.worker_)) {}

WorkerLease& WorkerLease::operator=(WorkerLease&& other) noexcept {
    if (this != &other) {
        reset();
        worker_ = std::move(other.worker_);
    }
    return *this;
}

WorkerLease::~WorkerLease() {
    reset();
}

void WorkerLease::reset() {
    if (worker_) {
        // Counted down first, because releasing the pointer may destroy the worker.
        --worker_->leases_;
        worker_.reset();
    }
}

} // namespace tavrel::scanserver
