// Test host of the notification core: starts the modules the way TavrelAntiVirus's main does,
// under the root prefix of the environment, and runs the main loop until SIGTERM or SIGINT.
// SIGHUP reloads. Prints "ready" once serving, "threat <name>" for each on-access threat record
// handed on, and "reloads <n>" on SIGUSR1 (the number of mail-settings reloads so far). With
// NOTIFY_HOST_NO_NETWORK_WATCH set it watches no network changes, so that only the test's own
// triggers reload. With NOTIFY_HOST_MANUAL_CLOCK set its loop runs on a manual clock that moves
// 500 ms on each SIGUSR2; "advanced <ms>" follows once the timers that became due have fired.
// With NOTIFY_HOST_LOG naming a file, the records it logs are appended there, one message a line,
// instead of going to the system log.
#include "clients/serverlog/server_log.h"
#include "platform/log/client.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/notifysocket/notification_core.h"
#include "scanserver/notifysocket/ss_auto.h"
#include "scanserver/notifysocket/ss_exit.h"
#include "scanserver/notifysocket/ss_ipc.h"
#include "scanserver/notifysocket/ss_worker.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Any thread logs (the main and the mail-settings threads).
class FileSink final : public tavrel::log::Sink {
  public:
    explicit FileSink(const char* path) : file_(path, std::ios::app) {
        tavrel::log::setSinkForTesting(this);
    }
    ~FileSink() override { tavrel::log::setSinkForTesting(nullptr); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    void receive(const tavrel::log::Entry& entry) override {
        std::lock_guard lock(mutex_);
        file_ << entry.message << '\n' << std::flush;
    }

  private:
    std::mutex mutex_; // guards file_
    std::ofstream file_;
};

} // namespace

int main() {
    using namespace tavrel;
    const bool manual = std::getenv("NOTIFY_HOST_MANUAL_CLOCK") != nullptr;
    std::unique_ptr<FileSink> logFile;
    if (const char* path = std::getenv("NOTIFY_HOST_LOG")) {
        logFile = std::make_unique<FileSink>(path);
        // The first record through the sink now, while descriptors are at hand: the sanitizer
        // build checks its type at the first call, which takes descriptors of its own.
        log::log(nullptr, log::Level::Debug, "records go to " + std::string(path));
    }
    const auto clock = std::make_shared<ManualClock>();
    RunLoop loop(manual ? std::shared_ptr<Clock>(clock) : systemClock());
    ss_core_start_modules(loop, QDMCopySystemLoggingLanguage());
    ss_ipc_set_onaccess_threat_handler([](const notification::NotificationRecord& record) {
        std::printf("threat %s\n", record.body.threat.name);
        std::fflush(stdout);
    });
    try {
        if (std::getenv("NOTIFY_HOST_NO_NETWORK_WATCH") != nullptr) {
            ss_ipc_init(loop);
            ss_worker_init();
            ss_auto_init_with(
                std::make_unique<netconfig::ManualNetworkChangeSource>(ss_auto_network));
        } else {
            ss_core_start_sockets(loop);
        }
    } catch (const StartFailure& failure) {
        ss_core_stop_sockets();
        ss_core_stop_modules();
        return failure.status();
    }
    SignalSource hangup = loop.watchSignal(SIGHUP, [](int) { ss_ipc_reload(); });
    SignalSource terminate = loop.watchSignal(SIGTERM, [&loop](int) { loop.stop(); });
    SignalSource interrupt = loop.watchSignal(SIGINT, [&loop](int) { loop.stop(); });
    SignalSource report = loop.watchSignal(SIGUSR1, [](int) {
        std::printf("reloads %llu\n", static_cast<unsigned long long>(ss_prefs_reload_count()));
        std::fflush(stdout);
    });
    constexpr auto kStep = std::chrono::milliseconds(500);
    long long advancedMs = 0;
    Timer advancedReport;
    SignalSource advance = loop.watchSignal(SIGUSR2, [&](int) {
        clock->advance(kStep);
        advancedMs += kStep.count();
        // Armed after the advance, so it fires after every timer that became due with it.
        advancedReport = loop.addTimer(std::chrono::milliseconds(0), [&advancedMs] {
            std::printf("advanced %lld\n", advancedMs);
            std::fflush(stdout);
        });
    });
    ss_worker_trigger();
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    ss_core_stop_sockets();
    ss_core_stop_modules();
    return 0;
}
