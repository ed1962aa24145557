// From a scheduled scan coming due to Kinbolt starting: the scheduler's timer fires on its loop,
// the task is advanced a calendar week and the launcher starts the program as the scan's owner
// (platform/process: a fork, returning once the process is made; the loop reaps it), against the
// floor of starting the same program directly with posix_spawn (which returns once the program
// is executed). The program is /bin/true: what the scan itself costs is the scan server's, not
// the scheduler's. The whole road to the worker's first progress is scheduled_scan_bench.
#include "bench/support/latency.h"
#include "scanserver/scheduler/tollmark.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace tavrel;
using namespace tavrel::scheduler;

constexpr const char* kProgram = "/bin/true";

void dueTaskToProgramStarted(benchmark::State& state) {
    RunLoop loop;
    const auto clock = std::make_shared<ManualWallClock>(std::chrono::system_clock::now());
    KVQTollmark::Environment environment;
    environment.clock = clock;
    environment.post = [](std::string_view, const pl::Dictionary&) {};
    environment.kinboltPath = kProgram;
    environment.scanFolders = [] { return std::vector<ScanFolder>{}; };
    KVQTollmark scheduler(loop, std::move(environment));
    scheduler.scheduleScanWithName(
        "Bench", "bench", ::geteuid(),
        {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}, {"03:00"});
    bench::measureLatency(state, [&] {
        const auto next = scheduler.nextScheduledScanDate();
        if (!next) {
            state.SkipWithError("no task");
            return false;
        }
        clock->set(*next);
        loop.runFor(0s);
        return true;
    });
}

void directSpawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kProgram), const_cast<char*>("bench"), const_cast<char*>("0"),
                    nullptr};
    // Children are reaped beside the measurement, as the scheduler's loop reaps its own.
    std::atomic<bool> done = false;
    std::thread reaper([&done] {
        while (!done.load()) {
            if (::waitpid(-1, nullptr, 0) < 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    bench::measureLatency(state, [&] {
        pid_t child = 0;
        if (::posix_spawn(&child, kProgram, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return false;
        }
        return true;
    });
    done = true;
    reaper.join();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

BENCHMARK(dueTaskToProgramStarted)->UseRealTime()->MinTime(2.0);
BENCHMARK(directSpawn)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
