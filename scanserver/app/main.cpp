// TavrelAntiVirus, the scan server daemon, installed at
// "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/TavrelAntiVirus" beside its
// worker TavrelAVAgent and the scan launcher Kinbolt. It serves the scan socket (ScanServer),
// keeps the threat list, and runs scans in TavrelAVAgent workers, one per user and group.
//
// Start: root or exit 13; the locked pid file (a second instance exits there with the lock's
// errno); the threat list; the signals; the scan server; then the main loop in 1 s slices.
// Stop (SIGTERM, SIGINT or SIGABRT): workers told to quit, the scan socket and the pid file
// removed, exit 0.
//
// Threads: the main thread runs everything here: the loop, signals (delivered on the loop, never
// in signal context; signals arriving before the loop handles the first are one), the scan
// socket, the worker connections and the threat list. Each IPC connection has an output thread;
// the scan kit's threads exist only in the workers.
//
// Environment: TAVREL_ROOT (the root prefix, passed on to workers), ScanWorkersInThreads (the
// root worker as a thread, for debugging), TAVREL_WORKER_CLEANUP_SECONDS (how often idle
// workers are quit, 60 unless set; for tests).
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/app/pid_file.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/server/scan_server.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

namespace scanserver = tavrel::scanserver;
namespace quarantine = tavrel::quarantine;
namespace log = tavrel::log;

constexpr int kExitNotRoot = 13;
constexpr int kExitStartFailed = 22;

tavrel::RunLoop::Duration workerCleanupInterval() {
    if (const char* text = std::getenv("TAVREL_WORKER_CLEANUP_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0 && seconds <= 3600) {
            return std::chrono::seconds(seconds);
        }
    }
    return scanserver::kWorkerCleanupInterval;
}

struct MainLoop {
    bool stopRequested = false;
};

// nsrunloop_run: the scan server and threat list live for the loop's slices.
int runServer(tavrel::RunLoop& loop, MainLoop& state) {
    const auto wallClock = [] { return pl::Date::now(); };
    std::unique_ptr<quarantine::KVQQuarantineDataStore> store;
    try {
        store = std::make_unique<quarantine::KVQQuarantineDataStore>(wallClock);
    } catch (const std::exception& failure) {
        log::log(nullptr, log::Level::Error, failure.what());
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", failure.what());
        return kExitStartFailed;
    }
    quarantine::QuarantineThreatList threatList(std::move(store), wallClock,
                                                quarantine::systemBootTimeSource());
    // Seam: the threat-list server (the quarantine socket) starts here with the threat list,
    // and becomes the scan server's rescans.
    scanserver::ScanWorkerPool pool(loop, workerCleanupInterval());
    scanserver::ScanServer server(loop, pool, &threatList);
    try {
        server.start();
    } catch (const std::exception& failure) {
        log::log(nullptr, log::Level::Error, failure.what());
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", failure.what());
        return kExitStartFailed;
    }
    while (!state.stopRequested) {
        loop.runFor(1s);
    }
    server.stop();
    pool.quitAll();
    // Let the workers' connections deliver their quit before the loop goes.
    loop.runFor(100ms);
    // Seam: the threat-list server stops here.
    return 0;
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", std::strerror(EACCES));
        return kExitNotRoot;
    }
    // Seam: the logging language (nsrunloop_set_language) is read and set here.
    const std::string runDir = tavrel::paths::resolve(tavrel::paths::kRunDir);
    tavrel::paths::ensureDirectory(runDir, 0, 0, 0755);
    tavrel::paths::ensureDirectory(tavrel::paths::resolve(tavrel::paths::kProductDir), 0, 0, 0755);

    scanserver::PidFile pidFile;
    std::string error;
    if (!pidFile.acquire(tavrel::paths::resolve(scanserver::kScanServerPidFile), &error)) {
        const int cause = errno;
        log::log(nullptr, log::Level::Debug, error);
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", std::strerror(cause));
        return cause != 0 ? cause : 1;
    }
    // Seam: mail sender, settings, product log and messages (ss_prefs, ss_log, ss_msg), the
    // device-control observer, the notification sockets (ss_ipc), the mail-settings thread and
    // the network watcher start here, in that order.

    tavrel::RunLoop loop;
    MainLoop state;
    std::vector<tavrel::SignalSource> signals;
    for (const int number : {SIGHUP, SIGTERM, SIGINT, SIGABRT}) {
        signals.push_back(loop.watchSignal(number, [&state](int signal) {
            if (signal == SIGHUP) {
                // Seam: ss_ipc_reload (settings, mail-settings thread, product log).
                log::log(nullptr, log::Level::Notice, "TavrelAntiVirus: reload requested");
                return;
            }
            state.stopRequested = true;
        }));
    }
    // Seam: ss_worker_trigger, so the mail-settings thread reads the settings once more.
    const int status = runServer(loop, state);
    signals.clear();
    // Seam: the notification sockets, the mail-settings thread, the network watcher, messages,
    // the device-control observer, the product log and the mail sender stop here.
    pidFile.release();
    return status;
}
