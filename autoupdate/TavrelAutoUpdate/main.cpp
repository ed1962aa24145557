// TavrelAutoUpdate: the update daemon. It keeps the update status, serves it and its commands
// on two sockets, schedules runs and performs them on its worker thread.
//
// Threads
// - main: the main run loop; sockets and clients, timers, network changes, signals, status
//   keeping, preferences (their credentials read without waiting) and the log's entries.
// - the worker (gw_worker.h), one run at a time, reporting each step to the main thread.
// - the log relay's thread (gw_log.h), which hands log records to the scan server.
//
// Arguments: exactly "-d" as the first keeps inherited descriptors open. SIGHUP reloads the
// settings; SIGTERM, SIGINT and SIGABRT stop the daemon (after the running step of a run).
#include "autoupdate/TavrelAutoUpdate/program_run.h"
#include "autoupdate/core/gw_exit.h"
#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/daemon/gw_auto.h"
#include "autoupdate/daemon/gw_daemon.h"
#include "autoupdate/daemon/gw_ipc.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"
#include "platform/posix/descriptor_limit.h"
#include "platform/posix/pid_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tavrel::autoupdate;

constexpr std::string_view kPidFile = "/var/run/com.tavrel.dzr.pid";

// The program name, a colon and the text on standard error, then the end with `code`.
[[noreturn]] void log_and_exit(int code, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(text.size()),
                 text.data());
    std::fflush(stdout);
    // Other threads may be running: no static destructors, which would end them mid-step.
    std::_Exit(code);
}

[[noreturn]] void exitWithError(int error) {
    log_and_exit(error, std::strerror(error));
}

void closeInheritedDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        exitWithError(errno);
    }
    if (limit.rlim_cur > 3) {
        ::close_range(3, static_cast<unsigned>(limit.rlim_cur - 1), 0);
    }
}

bool isAutoUpdateOption(std::string_view argument) {
    return argument == "-d";
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelAutoUpdate [-d]\n"
            "The update daemon. -d keeps the descriptors it inherited (debugging). It runs as\n"
            "root under the root prefix TAVREL_ROOT (unset: /).\n",
            isAutoUpdateOption)) {
        return *status;
    }
    if (!tavrel::paths::runsAsRootOfPrefix()) {
        std::fprintf(stderr, "%s\n", std::strerror(EACCES));
        return 13;
    }
    if (argc < 2 || std::string_view(argv[1]) != "-d") {
        closeInheritedDescriptors();
    }
    // A descriptor per client and per parked poll: the default soft limit would let callers on
    // the world socket turn root's request away.
    if (!tavrel::raiseDescriptorLimit()) {
        gw_syslog(tavrel::log::Level::Error,
                  std::string("Cannot raise the descriptor limit: ") + std::strerror(errno));
    }
    // Locked without waiting: a second daemon stops here.
    tavrel::PidFile pidFile;
    if (std::string error; !pidFile.acquire(tavrel::paths::resolve(kPidFile), &error)) {
        exitWithError(errno);
    }

    tavrel::RunLoop loop;
    try {
        gw_daemon_init(gw_program_run());
    } catch (const GWStartFailure& failure) {
        log_and_exit(failure.code, failure.text);
    }

    // A signal that arrives while the same one waits is merged into it: one pending at most.
    tavrel::SignalSource hangUp = loop.watchSignal(SIGHUP, [](int) {
        gw_prefs_update();
        gw_auto_update();
        gw_log_update();
        gw_ipc_changed();
    });
    const tavrel::StopSignals stopSignals(loop, {SIGTERM, SIGABRT, SIGINT},
                                          [](int) { gw_ipc_stop(); });
    // Ready once the credentials have been read: the schedule and the last record are in place.
    gw_prefs_when_read([] {
        std::printf("TavrelAutoUpdate ready\n");
        std::fflush(stdout);
    });
    const tavrel::ServingThreadMark serving("TavrelAutoUpdate main loop");
    loop.run();

    hangUp.remove();
    gw_daemon_destroy();
    pidFile.release();
    return 0;
}
