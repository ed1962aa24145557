// TavrelWebD: the web-protection daemon (ztk_netsift_daemon.h). Runs as root.
//
// Threads: the main thread only; its run loop carries the attach loop, the settings, the
// listener, every proxied connection, the request broker and the block-event service.
// SIGTERM stops it; it then removes the block-event service's socket and its pid file.
#include "foundation/logger/logger.h"
#include "platform/kernel/socket_filter.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"
#include "web/daemon/pid_file.h"
#include "web/daemon/webd_log.h"
#include "web/daemon/ztk_netsift_daemon.h"
#include "web/proxy/ztk_proxy.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Standard input and output go to /dev/null. Standard error stays where whoever started the
// daemon pointed it (the logger copies every line there: a supervisor's log file, or /dev/null
// from the launch job); only a closed one is opened on /dev/null.
void reopenStandardDescriptorsOnDevNull() {
    const bool errorOpen = ::fcntl(2, F_GETFD) >= 0;
    ::close(0);
    ::close(1);
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_RDWR);
    if (!errorOpen) {
        ::open("/dev/null", O_RDWR);
    }
}

// Two descriptors per proxied connection: the soft limit's 1024 would cap the daemon far below
// what the per-user bound allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
    }
}

// Tests shorten the time-out of a connection that waits on a peer, in milliseconds, so that a
// road test sees it fire; only a shorter one than the built-in is taken.
void applyOutstandingTimeoutOverride() {
    const char* text = std::getenv("TAVREL_WEBD_OUTSTANDING_TIMEOUT_MS");
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    const long long milliseconds = std::strtoll(text, &end, 10);
    const std::chrono::milliseconds timeout(milliseconds);
    if (end == text || *end != '\0' || milliseconds <= 0 ||
        timeout >= tavrel::web::ZTKProxy::outstandingTimeout()) {
        return;
    }
    tavrel::web::ZTKProxy::setOutstandingTimeout(timeout);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelWebD\n"
            "The web protection daemon: its proxy scans web traffic. It takes no arguments and\n"
            "runs as root under the root prefix TAVREL_ROOT (unset: /).\n")) {
        return *status;
    }
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
    if (::chdir(tavrel::paths::resolve("/").c_str()) != 0) {
        static_cast<void>(::chdir("/"));
    }
    reopenStandardDescriptorsOnDevNull();
    tavrellogger_open(tavrel::web::kWebdLoggerIdent, tavrel::web::kWebdLoggerFacility);
    raiseDescriptorLimit();
    applyOutstandingTimeoutOverride();
    tavrel::web::ZTKProxy::setConnectionMark(tavrel::kernel::kProxyConnectionMark);

    tavrel::RunLoop loop;
    const tavrel::StopSignals stop(loop, {SIGTERM}, [&loop](int) { loop.stop(); });
    const std::string pidPath = tavrel::paths::resolve(tavrel::web::kWebdPidFile);
    tavrel::PidFile pidFile;
    if (tavrel::web::getPidFile(pidPath, pidFile)) {
        tavrel::web::ZTKNetsiftDaemon::shareNetsiftDaemon().scheduleConfigure();
        const tavrel::ServingThreadMark serving("TavrelWebD proxy loop");
        loop.run();
        tavrel::web::HKBBlockPageNotificationHandler::sharedBlockPageNotificationHandler()
            .withdrawService();
        pidFile.release();
    }
    tavrellogger_close();
    return 0;
}
