// TavrelAntiVirus, the scan server daemon, installed at
// "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/TavrelAntiVirus" beside its
// worker TavrelAVAgent and the scan launcher Kinbolt. It serves the scan socket (ScanServer),
// keeps the threat list, runs scans in TavrelAVAgent workers, one per user and group, and acts on
// the on-access daemon's detections (OnAccessHandling).
//
// Start: root or exit 13; the locked pid file (a second instance exits there with the lock's
// errno); the threat list; the signals; the scan server and the quarantine socket; then the main
// loop in 1 s slices. Stop (SIGTERM, SIGINT or SIGABRT; later ones are absorbed): workers told to
// quit and waited for (killed after 5 s), the scan and quarantine sockets and the pid file removed,
// exit 0.
//
// Threads: the main thread runs everything here: the loop, signals (delivered on the loop, never
// in signal context; signals arriving before the loop handles the first are one), the scan
// socket, the worker connections and the threat list. Beside it: the device-event thread
// (device_control_event_observer.h), which fetches the events of each device-control ticket and
// reads their settings, and gives up at once when the stop destroys its observer; the mail
// sender's thread (smtp_message_sender.h) and the mail-settings thread (ss_worker.h). Each IPC
// connection that is answered has an output thread; the scan kit's threads exist only in the
// workers.
//
// Environment: TAVREL_ROOT (the root prefix, passed on to workers), ScanWorkersInThreads (the
// root worker as a thread, for debugging), TAVREL_WORKER_CLEANUP_SECONDS (how often idle
// workers are quit, 60 unless set; for tests), TAVREL_RESCAN_QUIET_SECONDS (the quiet period
// after a virus-data change before the rescan, 10 unless set; for tests).
#include "clients/serverlog/server_log.h"
#include "foundation/logger/logger.h"
#include "platform/log/client.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"
#include "platform/posix/pid_file.h"
#include "platform/power/power_manager.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"
#include "platform/runloop/wall_clock.h"
#include "platform/security/polkit_authorization.h"
#include "scanserver/alertmail/preferred_localization.h"
#include "scanserver/notifier/server_notifier.h"
#include "scanserver/notifysocket/notification_core.h"
#include "scanserver/notifysocket/ss_exit.h"
#include "scanserver/notifysocket/ss_ipc.h"
#include "scanserver/notifysocket/ss_worker.h"
#include "scanserver/onaccesshandling/on_access_handling.h"
#include "scanserver/onaccesshandling/on_access_report.h"
#include "scanserver/productlog/ss_log.h"
#include "scanserver/qserver/quarantine_server.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/relays/device_control_event_observer.h"
#include "scanserver/relays/quarantine_relays.h"
#include "scanserver/rescan/quarantine_rescans.h"
#include "scanserver/scheduler/tollmark.h"
#include "scanserver/scheduler/wake_ups.h"
#include "scanserver/server/scan_server.h"
#include "scanserver/service/scan_server_service.h"
#include "scanserver/settingspokes/settings_pokes.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

namespace scanserver = tavrel::scanserver;
namespace quarantine = tavrel::quarantine;
namespace log = tavrel::log;
namespace scheduler = tavrel::scheduler;

constexpr std::string_view kScanServerBundleIdentifier = "com.tavrel.kvq";
constexpr std::string_view kScanServerPidFile = "/var/run/com.tavrel.kvq.pid";
constexpr std::string_view kSchedulerServiceName = "KVQTollmark";

constexpr int kExitNotRoot = 13;

tavrel::RunLoop::Duration workerCleanupInterval() {
    if (const char* text = std::getenv("TAVREL_WORKER_CLEANUP_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0 && seconds <= 3600) {
            return std::chrono::seconds(seconds);
        }
    }
    return scanserver::kWorkerCleanupInterval;
}

std::chrono::seconds rescanQuietPeriod() {
    if (const char* text = std::getenv("TAVREL_RESCAN_QUIET_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0 && seconds <= 3600) {
            return std::chrono::seconds(seconds);
        }
    }
    return tavrel::rescan::kRescanQuietPeriod;
}

struct MainLoop {
    bool stopRequested = false;
};

// The scan questions of the "TavrelScanServer" service, answered by the scan dispatch.
class ServerQueries final : public tavrel::ScanServerQueries {
  public:
    explicit ServerQueries(const scanserver::ScanServer& server) : server_(server) {}
    bool shouldDisplayActiveScanAnimationForUID(std::uint32_t uid) override {
        return server_.shouldDisplayActiveScanAnimationForUID(uid);
    }
    bool isScanLocalDrivesRunningForUID(std::uint32_t uid) override {
        return server_.isScanLocalDrivesRunningForUID(uid);
    }
    pl::Dictionary orvexVersionInfo() override { return server_.getVersionInfo(); }

  private:
    const scanserver::ScanServer& server_;
};

// A deleted scan definition leaves the schedule too.
class SchedulerLink final : public scanserver::ScanServerScheduler {
  public:
    explicit SchedulerLink(scheduler::KVQTollmark& tollmark) : tollmark_(tollmark) {}
    void unscheduleScanWithIdentifier(const std::string& identifier) override {
        tollmark_.unscheduleScanWithIdentifier(identifier);
    }

  private:
    scheduler::KVQTollmark& tollmark_;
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
        return tavrel::kStartFailureStatus;
    }
    quarantine::QuarantineThreatList threatList(std::move(store), wallClock,
                                                quarantine::systemBootTimeSource());
    // The threat-list server (the quarantine socket) starts here with the threat list, and
    // becomes the scan server's rescans.
    scanserver::ScanWorkerPool pool(loop, workerCleanupInterval());
    scanserver::ScanServer server(loop, pool, &threatList);
    // The rescans of the listed threats: after virus-data changes, completed full scans and
    // clients' requests.
    tavrel::rescan::QuarantineRescans rescans(loop, threatList, pool, server, rescanQuietPeriod());
    threatList.setRescans(&rescans);
    server.setRescans(&rescans);
    if (std::string watchError; !rescans.startWatchingVirusData(&watchError)) {
        log::log(nullptr, log::Level::Error,
                 "TavrelAntiVirus: virus-data changes not watched: " + watchError);
    }
    tavrel::QDMTavrelServerNotifier notifier;
    server.setNotifier(&notifier);
    tavrel::qserver::KVQQuarantineServer quarantineServer(
        loop, threatList, pool, [&server](const std::shared_ptr<scanserver::ScanWorker>& worker) {
            server.becomeDelegateOfWorker(worker);
        });
    threatList.setListener(&quarantineServer);
    // Rescan requests of quarantine clients, and the ids they remove during a rescan.
    quarantineServer.setRescanControl(&rescans);
    // Device-control and web-block events for the quarantine socket's root clients.
    tavrel::QuarantineEventRelays eventRelays(
        [&quarantineServer](const pl::Dictionary& message) {
            quarantineServer.sendToRootConnections(message);
        },
        tavrel::WebThreatLogSinks{
            [] {
                return tavrel::onaccesshandling::logIntoSyslog(
                    tavrel::onaccesshandling::dictionaryWithOnAccessPreferences());
            },
            tavrel::onaccesshandling::daemonOutputs().writeSystemLog});
    try {
        server.start();
        quarantineServer.startServer();
    } catch (const std::exception& failure) {
        log::log(nullptr, log::Level::Error, failure.what());
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", failure.what());
        return tavrel::kStartFailureStatus;
    }

    // On-access detections: type-1 records of the notification sockets reach it through
    // KVQQuarantineServer_handleOnAccessAlert.
    namespace handling = tavrel::onaccesshandling;
    handling::OnAccessHandling::Environment onAccessEnvironment;
    onAccessEnvironment.loop = &loop;
    onAccessEnvironment.threatList = &threatList;
    onAccessEnvironment.workerPool = &pool;
    onAccessEnvironment.dispatcher = &server;
    onAccessEnvironment.outputs = handling::daemonOutputs();
    handling::OnAccessHandling onAccess(std::move(onAccessEnvironment));
    threatList.setOnAccess(&onAccess);
    handling::OnAccessHandling::setProcessHandling(&onAccess);

    tavrel::SettingsChangeHandler settingsChanges(notifier);
    const auto settingsObservation =
        settingsChanges.observe(tavrel::notify::DistributedNotificationCenter::defaultCenter());

    // The scheduler lives as long as its wake-ups; a scan server that cannot vend it still scans.
    std::unique_ptr<scheduler::KVQTollmark> tollmark;
    std::unique_ptr<SchedulerLink> schedulerLink;
    std::unique_ptr<tavrel::power::PowerManager> power;
    std::unique_ptr<scheduler::ScheduledScanWakeUps> wakeUps;
    try {
        tollmark =
            std::make_unique<scheduler::KVQTollmark>(loop, scheduler::KVQTollmark::Environment{});
        std::string error;
        if (!tollmark->publish(kSchedulerServiceName, &error)) {
            log::log(nullptr, log::Level::Error,
                     "TavrelAntiVirus: cannot vend the scheduler: " + error);
        }
        tollmark->reloadScheduledScans();
        schedulerLink = std::make_unique<SchedulerLink>(*tollmark);
        server.setScheduler(schedulerLink.get());
        power = tavrel::power::machinePowerManager([](std::string_view line) {
            log::log(nullptr, log::Level::Notice, std::string(line));
        });
        wakeUps = std::make_unique<scheduler::ScheduledScanWakeUps>(
            *tollmark, *power, std::string(kScanServerBundleIdentifier));
        wakeUps->observe(loop, tavrel::machineWallClock());
    } catch (const std::exception& failure) {
        log::log(nullptr, log::Level::Error,
                 std::string("TavrelAntiVirus: scheduled scans unavailable: ") + failure.what());
    }

    ServerQueries queries(server);
    tavrel::ScanServerDOProxy service(loop, queries, tavrel::scanServerBuildNumber(),
                                      [] { tavrel::ss_log_purge(); });

    const tavrel::ServingThreadMark serving("scan server main loop");
    while (!state.stopRequested) {
        loop.runFor(1s);
    }
    server.setScheduler(nullptr);
    wakeUps.reset();
    tollmark.reset();
    server.stop();
    handling::OnAccessHandling::setProcessHandling(nullptr);
    threatList.setOnAccess(nullptr);
    // No worker outlives the server: each quits, or is killed once it had time enough.
    pool.quitAllAndWait(scanserver::kWorkerQuitLimit);
    quarantineServer.stopServer();
    threatList.setListener(nullptr);
    server.setRescans(nullptr);
    threatList.setRescans(nullptr);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelAntiVirus\n"
            "The scan server: runs scans, the scheduler and the quarantine. It takes no arguments\n"
            "and runs as root under the root prefix TAVREL_ROOT (unset: /).\n")) {
        return *status;
    }
    const std::string language = QDMCopySystemLoggingLanguage();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", std::strerror(EACCES));
        return kExitNotRoot;
    }
    // The main thread's lines go under the program's name; opened before anything else opens
    // this thread's logger (the distant-object proxies would, under their own identity).
    tavrellogger_open("TavrelAntiVirus", "com.tavrel.kvq");
    // The rights of scan clients: polkit on a desktop system, the rule table under a root prefix.
    tavrel::security::setAuthorizationBackend(tavrel::security::chooseAuthorizationBackend());
    // This process's localized texts follow the logging language.
    tavrel::nsrunloop_set_language(language);
    const std::string runDir = tavrel::paths::resolve(tavrel::paths::kRunDir);
    tavrel::paths::ensureDirectory(runDir, 0, 0, 0755);
    tavrel::paths::ensureDirectory(tavrel::paths::resolve(tavrel::paths::kProductDir), 0, 0, 0755);

    tavrel::PidFile pidFile;
    std::string error;
    if (!pidFile.acquire(tavrel::paths::resolve(kScanServerPidFile), &error)) {
        const int cause = errno;
        log::log(nullptr, log::Level::Debug, error);
        std::fprintf(stderr, "TavrelAntiVirus: %s\n", std::strerror(cause));
        return cause != 0 ? cause : 1;
    }
    tavrel::RunLoop loop;
    // Mail sender, mail settings, product log and messages.
    tavrel::ss_core_start_modules(loop, language);
    // Device-control events become records and mails from here on.
    auto deviceControlObserver = std::make_unique<tavrel::KVQDeviceControlEventObserver>();
    // On-access threat records go to the on-access handling while runServer has one.
    tavrel::ss_ipc_set_onaccess_threat_handler(KVQQuarantineServer_handleOnAccessAlert);
    // The notification sockets, the mail-settings thread and the network watcher; a start that
    // fails ends below, as a stop does.
    int status = 0;
    try {
        tavrel::ss_core_start_sockets(loop);
    } catch (const tavrel::StartFailure& failure) {
        status = failure.status();
    }

    MainLoop state;
    tavrel::SignalSource hangUp = loop.watchSignal(SIGHUP, [](int) { tavrel::ss_ipc_reload(); });
    const tavrel::StopSignals stopSignals(loop, {SIGTERM, SIGINT, SIGABRT},
                                          [&state](int) { state.stopRequested = true; });
    if (status == 0) {
        // The mail-settings thread reads the settings once more.
        tavrel::ss_worker_trigger();
        status = runServer(loop, state);
    }
    hangUp.remove();
    tavrel::ss_core_stop_sockets();
    deviceControlObserver.reset();
    tavrel::ss_core_stop_modules();
    pidFile.release();
    tavrellogger_close();
    return status;
}
