// TavrelNQXD: the live-lookup daemon. Serves "TavrelNqxRequest", through which the suite's
// processes ask for the reputation of a URL or an IPv4 address (ztk_nqx_daemon.h).
//
// Threads
// - the main thread: the main run loop; IPC requests, settings and network-change callbacks,
//   signals, and the lookup jobs (ztk_nqx_daemon.h).
// - the lookup service's thread (the facade's), which runs its event loop.
//
// Arguments: "--cache-path", "--delete-cache", "--help" / "-?" / "-h" (nqx_command_line.h);
// none runs the daemon under the identity it was started with, anything else is refused with 2.
// SIGINT and SIGTERM stop it; SIGHUP, SIGQUIT and SIGABRT are ignored.
#include "foundation/logger/logger.h"
#include "livelookup/daemon/nqx_cache_directory.h"
#include "livelookup/daemon/nqx_command_line.h"
#include "livelookup/daemon/nqxd_log.h"
#include "livelookup/daemon/ztk_nqx_daemon.h"
#include "platform/ipc/server.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

using tavrel::log::Level;

void reopenStandardDescriptorsOnDevNull() {
    ::close(0);
    ::close(1);
    ::close(2);
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_RDWR);
    ::open("/dev/null", O_RDWR);
}

} // namespace

int main(int argc, char** argv) {
    for (const int ignored : {SIGHUP, SIGQUIT, SIGABRT, SIGPIPE}) {
        // These are never raised with an invalid number: nothing can fail here.
        (void)std::signal(ignored, SIG_IGN);
    }
    switch (tavrel::parseNqxCommandLine(argc, argv)) {
    case tavrel::NqxCommand::PrintCachePath:
        std::printf("%s\n", tavrel::nqxCacheDirectoryPath().c_str());
        return 0;
    case tavrel::NqxCommand::DeleteCache:
        return tavrel::deleteNQXCacheDirectory(stdout);
    case tavrel::NqxCommand::Help:
        tavrel::printNqxHelp(stdout, argv[0]);
        return 0;
    case tavrel::NqxCommand::Unknown:
        tavrel::printNqxHelp(stderr, argv[0]);
        return 2;
    case tavrel::NqxCommand::Run:
        break;
    }

    tavrel::RunLoop loop;
    const tavrel::StopSignals stopSignals(loop, {SIGINT, SIGTERM}, [&loop](int) { loop.stop(); });
    // Kept only to tell whoever started the daemon why it could not serve.
    const int startupErrors = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    reopenStandardDescriptorsOnDevNull();
    if (::chdir(tavrel::paths::resolve("/").c_str()) != 0) {
        // The working directory only matters as the cache folder's fallback.
        (void)::chdir("/");
    }

    tavrellogger_open(tavrel::kNqxdLoggerIdent, tavrel::kNqxdLoggerFacility);
    // Standard error goes nowhere: the service's refusals and its lack of descriptors belong in
    // the daemon's log. Its server calls this on the main thread, whose logger is open.
    tavrel::ipc::setServerReport([](std::string_view line) {
        tavrel::nqxd_log(Level::Error, "%.*s", static_cast<int>(line.size()), line.data());
    });
    tavrel::nqxd_log(Level::Info, "starting daemon ...");
    tavrel::ZTKNQXDaemon::Dependencies dependencies;
    dependencies.library = tavrel::makeNQXServiceLibrary();
    auto daemon = tavrel::ZTKNQXDaemon::init(loop, std::move(dependencies));
    if (daemon == nullptr) {
        tavrel::nqxd_log(Level::Error, "failed to create daemon");
        return 1;
    }
    daemon->configure();
    tavrel::nqxd_log(Level::Notice, "daemon is running");
    const tavrel::ServingThreadMark serving("TavrelNQXD main loop");
    loop.run();
    tavrel::nqxd_log(Level::Notice, "daemon stopped");
    const std::optional<std::string> failure = daemon->registrationFailure();
    daemon->teardown();
    daemon.reset();
    tavrellogger_close();
    if (failure) {
        ::dprintf(startupErrors, "TavrelNQXD: %s\n", failure->c_str());
        return 1;
    }
    return 0;
}
