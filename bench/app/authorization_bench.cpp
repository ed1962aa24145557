// The lock of a settings view while the user's authentication dialog is open, on the offscreen
// platform: the GUI thread's longest gap between ticks of a 5 ms watchdog timer from the click
// until the lock shows unlocked (the dialog kept open for 100 ticks), and from the dialog's
// answer to the unlocked lock; against the same watch over the idle thread.
#include "bench/support/qt_benchmark_main.h"
#include "desktop/common/tests/scripted_backend.h"
#include "desktop/qt/controls.h"
#include "desktop/testsupport/stall_watch.h"
#include "platform/runloop/run_loop.h"

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavrel::app::testing::ScriptedBackend;
using tavrel::security::AuthorizationStatus;

constexpr auto kWatchPeriod = 5ms;
constexpr int kTicksWithDialogOpen = 100;

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_GuiThreadWhileTheDialogIsOpen(benchmark::State& state) {
    tavrel::RunLoop loop;
    auto backend = std::make_shared<ScriptedBackend>();
    tavrel::app::AuthorizationView view(loop, backend, "com.tavrel.preferences", {});
    view.show();
    view.updateStatus();
    while (backend->asked() == 0) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    tavrel::app::testing::StallWatch watch(kWatchPeriod);
    std::chrono::steady_clock::duration longest{};
    std::chrono::steady_clock::duration sumOfLongest{};
    std::chrono::steady_clock::duration answerToUnlocked{};
    int asks = 0;
    for (auto _ : state) {
        backend->holdInteractive(AuthorizationStatus::Success);
        std::atomic<std::chrono::steady_clock::time_point::rep> answered = 0;
        std::thread dialog([&] {
            backend->waitForInteractiveAsk();
            const int opened = watch.ticks();
            while (watch.ticks() < opened + kTicksWithDialogOpen) {
                std::this_thread::sleep_for(1ms);
            }
            answered = std::chrono::steady_clock::now().time_since_epoch().count();
            backend->release();
        });
        watch.start();
        view.click();
        while (!view.isAuthorized()) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const auto unlocked = std::chrono::steady_clock::now();
        watch.stop();
        dialog.join();
        longest = std::max(longest, watch.longestGap());
        sumOfLongest += watch.longestGap();
        answerToUnlocked += unlocked - std::chrono::steady_clock::time_point(
                                           std::chrono::steady_clock::duration(answered.load()));
        ++asks;
        view.click(); // locks again, without asking
    }
    state.counters["longest_gap_ms"] = milliseconds(longest);
    state.counters["mean_longest_gap_ms"] = milliseconds(sumOfLongest) / std::max(asks, 1);
    state.counters["watch_period_ms"] = milliseconds(kWatchPeriod);
    state.counters["answer_to_unlocked_ms"] = milliseconds(answerToUnlocked) / std::max(asks, 1);
}
BENCHMARK(BM_GuiThreadWhileTheDialogIsOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// The floor: the same watch for as many ticks over the idle GUI thread, in the same run (a loaded
// machine's scheduler shows here as well).
void BM_GuiThreadIdle(benchmark::State& state) {
    tavrel::app::testing::StallWatch watch(kWatchPeriod);
    std::chrono::steady_clock::duration longest{};
    std::chrono::steady_clock::duration sumOfLongest{};
    int runs = 0;
    for (auto _ : state) {
        watch.start();
        while (watch.ticks() < kTicksWithDialogOpen) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        watch.stop();
        longest = std::max(longest, watch.longestGap());
        sumOfLongest += watch.longestGap();
        ++runs;
    }
    state.counters["longest_gap_ms"] = milliseconds(longest);
    state.counters["mean_longest_gap_ms"] = milliseconds(sumOfLongest) / std::max(runs, 1);
    state.counters["watch_period_ms"] = milliseconds(kWatchPeriod);
}
BENCHMARK(BM_GuiThreadIdle)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::runQtBenchmarks(argc, argv);
}
