// TavrelUIServer's costs:
// - idle: wake-ups per second (context switches of all its threads), CPU and resident size of
//   the real program over a few seconds with no daemon to talk to, beside the Qt floor kept idle
//   (floor.cpp --stay);
// - an update daemon's state change to the tooltip's change: the real TavrelAutoUpdate (its
//   scripted run) started by a world "update now", through the status thread, the hand-off and
//   the icon, p50 of the round;
// - connections the update items open per display of the menu.
// Run as root (the update daemon under a temporary root). Benchmarks only.
#include "bench/support/latency.h"
#include "clients/autoupdate/update_client.h"
#include "desktop/testsupport/scripted_listener.h"
#include "desktop/testsupport/scripted_update_daemon.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/menu_icon.h"
#include "uiserver/status_threads.h"
#include "uiserver/tests/fake_status_item_view.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Samples a spawned program from outside through /proc, and drives the menu icon inside this
// process against a fake view and scripted daemons. The two idle benchmarks share one routine that
// reads a child's running totals twice and reports the difference. The tooltip benchmark lets
// status threads pass work to a run loop, which it must keep pumping for the icon to change; the
// connection benchmark calls the icon directly and counts what a scripted socket accepts. Each
// benchmark works under its own temporary root, and all of them need the QApplication made in
// main.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace tavrel;
using namespace tavrel::uiserver;
namespace fs = std::filesystem;

// The switches and CPU time are totals since the threads started, so only the difference of two
// readings gives a rate; the resident size is a momentary value.
struct Usage {
    double switches = 0; // voluntary and involuntary, all threads
    double cpuSeconds = 0;
    double residentKiB = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The match is anchored at position 0, so the first test does not also accept the
            // "nonvoluntary" line.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                usage.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. Skipping ") " leaves the state letter as the first token, which
    // is field 3 of the line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks per second, values of
    // 20 and 5 add 0.25 seconds.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            usage.cpuSeconds += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The conversion skips the leading blanks and stops at the unit. Without such a line
            // the size stays 0.
            usage.residentKiB = std::stod(line.substr(6));
        }
    }
    return usage;
}

// Starts `program`, lets it settle, then measures it over `window`.
void measureIdle(benchmark::State& state, const char* program, std::vector<std::string> arguments) {
    tavrel::testing::ScopedRoot root;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (auto _ : state) {
        // The array only borrows its strings: `program` and `arguments` must outlive the spawn
        // call, and the null pointer at the end marks where the list stops.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = -1;
        if (posix_spawn(&child, program, nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start");
            return;
        }
        std::this_thread::sleep_for(2s); // start-up done
        const Usage before = usageOf(child);
        constexpr double kWindow = 5.0;
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
        // Read before the kill, because the child's /proc entry disappears once it is reaped.
        const Usage after = usageOf(child);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // With the 5-second window, 60 more switches give 12 wake-ups per second, and 0.05 more
        // CPU seconds give 1 percent.
        state.counters["wakeups_per_s"] = (after.switches - before.switches) / kWindow;
        state.counters["cpu_percent"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / kWindow;
        state.counters["resident_KiB"] = after.residentKiB;
    }
}

void BM_IdleQtFloor(benchmark::State& state) {
    measureIdle(state, TAVREL_APP_FLOOR, {"--stay"});
}
// One iteration already takes about seven seconds, two to settle and five measured. Real time is
// used because this thread sleeps through nearly all of it.
BENCHMARK(BM_IdleQtFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_IdleUIServer(benchmark::State& state) {
    measureIdle(state, TAVREL_UISERVER, {});
}
BENCHMARK(BM_IdleUIServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_UpdateStateToTooltip(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    const std::string go = root.path() + "/go";
    // The script stops at `waitfor` until the `go` file exists, which holds the checking state
    // long enough to be seen and lets the end state be timed separately.
    auto daemon = app::testing::startScriptedUpdateDaemon(
        TAVREL_AUTOUPDATE, root.path(), "report 4 more\nwaitfor " + go + "\nreport 0\n");
    if (!daemon) {
        state.SkipWithError("the update daemon did not start");
        return;
    }
    // The order of these locals matters: destruction runs in reverse, so the threads go before the
    // hand-off, the icon, the view and the loop.
    RunLoop loop;
    uiserver::testing::FakeStatusItemView view;
    AgentPreferences preferences(QString::fromStdString(root.path() + "/ui.conf"));
    uiserver::testing::SilentShell shell;
    HandleMenuIcon icon(uiserver::testing::quietEnvironment(view, preferences, shell));
    // Work from the status threads is posted to the loop, so the icon is updated on this thread,
    // and only while `runUntil` runs.
    StatusHandOff handOff([&](std::function<void()> task) { return loop.post(std::move(task)); },
                          &icon);
    StatusThreads threads(handOff, StatusThreadOptions::standard());
    const QString checking = QStringLiteral("Checking primary server\u2026");
    const QString upToDate = QStringLiteral("Tavrel Anti-Virus is up to date");
    // Compares the whole text, so a changed wording in the icon shows up here as a 30-second
    // timeout.
    const auto until = [&](const QString& text) {
        return loop.runUntil([&] { return view.toolTip == text; }, 30s);
    };
    // The first status must have arrived before timing starts, so that each round begins from the
    // up-to-date tooltip.
    if (!until(upToDate)) {
        state.SkipWithError("no first status");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        // A file left from the previous round would let the script run straight past its wait.
        fs::remove(go);
        auto began = std::chrono::steady_clock::now();
        // Only an answer of 0 counts as accepted; an empty result or another code ends the
        // benchmark without waiting for the tooltip. The command's own round trip is part of the
        // sample.
        if (autoupdate::gw_send_command(paths::kUpdateSocket, autoupdate::kGWUpdateNow, 5s) !=
                std::optional<std::uint32_t>(0) ||
            !until(checking)) {
            state.SkipWithError("no checking state");
            return;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                .count());
        // The second sample starts before the file is created, so it includes the daemon noticing
        // the file.
        began = std::chrono::steady_clock::now();
        std::ofstream(go) << "";
        if (!until(upToDate)) {
            state.SkipWithError("no end state");
            return;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                .count());
    }
    // Each round adds two samples, one per direction, so 20 rounds give percentiles over 40 mixed
    // values.
    tavrel::bench::reportPercentiles(state, micros);
    threads.stop();
}
BENCHMARK(BM_UpdateStateToTooltip)->Iterations(20)->UseRealTime();

// Connections the update items open each time the menu is shown, with the daemon idle (state 0)
// and after an update started here (manualStart).
void BM_ConnectionsPerMenuDisplay(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    fs::create_directories(root.path() + "/var/run");
    std::atomic<int> connections{0};
    tavrel::app::testing::ScriptedListener daemon(
        root.path() + "/var/run/com.tavrel.dzr.ipc", [&](int fd, const std::atomic<bool>& going) {
            // Atomic because the listener's handler counts while the benchmark thread reads and
            // resets.
            ++connections;
            autoupdate::GWMessage message{};
            while (tavrel::app::testing::exchangeAll(fd, &message, sizeof message, false, going)) {
                // A status request that names a known state gets no reply and the connection stays
                // open for the next message. Everything else is answered at once as accepted and
                // up to date, in the same buffer.
                if (message.word == autoupdate::kGWGetStatus &&
                    message.status.state != autoupdate::kGWStateUnknown) {
                    continue;
                }
                message.word = autoupdate::kGWAccepted;
                message.status.state = autoupdate::kGWStateUpToDate;
                tavrel::app::testing::exchangeAll(fd, &message, sizeof message, true, going);
            }
        });
    uiserver::testing::FakeStatusItemView view;
    AgentPreferences preferences(QString::fromStdString(root.path() + "/ui.conf"));
    uiserver::testing::SilentShell shell;
    MenuIconEnvironment environment = uiserver::testing::quietEnvironment(view, preferences, shell);
    // Starting an update below would otherwise call the environment's window callback; here it
    // does nothing.
    environment.autoUpdate.displayAUWindow = [] {};
    HandleMenuIcon icon(environment);
    int displays = 0;
    for (auto _ : state) {
        icon.validateMenuItems();
        ++displays;
    }
    state.counters["connections_per_display"] = static_cast<double>(connections) / displays;
    connections = 0;
    icon.autoUpdateController().startUpdate(); // sets manualStart: the cancel item asks too
    // Drops the connections `startUpdate` made itself, so the last counter covers a single menu
    // validation.
    connections = 0;
    icon.validateMenuItems();
    state.counters["after_own_start"] = static_cast<double>(connections);
}
BENCHMARK(BM_ConnectionsPerMenuDisplay)->Iterations(100)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform plugin during this construction, so the variable has to be set first.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
