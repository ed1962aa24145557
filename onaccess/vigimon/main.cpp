// Vigimon: the on-access daemon. It answers every file check the on-access extension hands it,
// and serves its control sockets.
//
// Threads
// - main (named as the program, the process name ps and pgrep show): the main run loop; the control
// sockets and their clients, the signals, the
//   event dispatcher (threats and errors, the monitor counters).
// - the control's command thread (vg_ipc.h): the commands that write to the extension, one after
//   another, and the state changes they make.
// - the worker pool's threads (vg_worker.h), each answering the extension's checks on its own
//   connection; one of them reloads the extension when its host goes away.
// - the log writer's thread (vg_log.h).
// The backup daemon's mount notification (time_machine.h) is heard on the main run loop.
//
// Arguments: "-d" keeps the descriptors inherited from the parent open. SIGHUP restarts
// scanning; SIGTERM, SIGINT and SIGABRT stop the daemon.
#include "onaccess/vg_check.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_jdf.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_notify.h"
#include "onaccess/vg_prefs.h"
#include "onaccess/vg_worker.h"
#include "onaccess/vigimon/time_machine.h"
#include "onaccess/vigimon/vg_ipc.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tavrel::onaccess;

constexpr std::string_view kPidFile = "/var/run/com.tavrel.kvq.vg.pid";
// All the stop's writes to the extension together: a service manager kills a daemon that takes
// much longer to end, and a stopped host would otherwise hold each write for a minute.
constexpr std::chrono::seconds kStopWritesWait{5};

void closeInheritedDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int error = errno;
        vg_log_debug("getrlimit failed: %s", std::strerror(error));
        vg_exit(error, std::strerror(error));
    }
    if (limit.rlim_cur > 3) {
        ::close_range(3, static_cast<unsigned>(limit.rlim_cur - 1), 0);
    }
}

// The pid file stays open and locked for the life of the process.
int lockPidFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        vg_log_debug("open /var/run/com.tavrel.kvq.vg.pid failed: %s", std::strerror(error));
        vg_exit(error, std::strerror(error));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        vg_log_debug("flock failed: %s", std::strerror(error));
        vg_exit(error, std::strerror(error));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
        vg_log_debug("write /var/run/com.tavrel.kvq.vg.pid failed: %s", std::strerror(errno));
    }
    return fd;
}

bool isVigimonOption(std::string_view argument) {
    return argument == "-d";
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: Vigimon [-d]\n"
            "The on-access scanning daemon. -d keeps the descriptors it inherited (debugging).\n"
            "It runs as root under the root prefix TAVREL_ROOT (unset: /).\n",
            isVigimonOption)) {
        return *status;
    }
    if (!tavrel::paths::runsAsRootOfPrefix()) {
        std::fprintf(stderr, "%s\n", std::strerror(EACCES));
        return 13;
    }
    if (argc < 2 || std::string_view(argv[1]) != "-d") {
        closeInheritedDescriptors();
    }
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
    const std::string pidPath = tavrel::paths::resolve(kPidFile);
    const int pidFd = lockPidFile(pidPath);
    // Linux has no passive I/O class to move the daemon into: its priority stays as it is.
    vg_log_debug("setiopolicy_np() is on the cards");

    tavrel::RunLoop loop;
    AddTimeMachineObserver();
    AddJDFLister();
    vg_prefs_start();
    // The log writer reads both switches at every entry, so a reload changes later entries.
    vg_log_configure({.logIntoSyslog = vg_prefs_log_into_syslog,
                      .logDebugMessages = vg_prefs_log_debug_messages});
    vg_notify_start();
    vg_check_start();
    vg_worker_hooks hooks = vg_worker_current_hooks();
    hooks.extensionCameBack = [] {
        tavrel::RunLoop::main().post([] { vg_ipc_extension_came_back(); });
    };
    vg_worker_set_hooks(std::move(hooks));
    vg_worker_start();
    vg_worker_wait();
    vg_ipc_start();

    // The loop marks a signal and wakes up: a signal that arrives while the same one waits is
    // merged into it, so two signals at nearly the same moment may act as one.
    tavrel::SignalSource hangUp =
        loop.watchSignal(SIGHUP, [](int) { vg_ipc_queue_command([] { vg_ipc_restart(); }); });
    const tavrel::StopSignals stopSignals(loop, {SIGTERM, SIGABRT, SIGINT},
                                          [&loop](int) { loop.stop(); });
    {
        // Only the loop serves others: the stop below waits on the extension, within its bound.
        const tavrel::ServingThreadMark serving("Vigimon main loop");
        loop.run();
    }

    hangUp.remove();
    RemoveJDFLister();
    RemoveTimeMachineObserver();
    {
        const tavrel::kernel::client::SysctlWaitScope stopWrites(kStopWritesWait);
        vg_ipc_stop();
        vg_worker_stop();
    }
    vg_check_stop();
    vg_notify_stop();
    vg_prefs_stop();
    ::close(pidFd);
    ::unlink(pidPath.c_str());
    return 0;
}
