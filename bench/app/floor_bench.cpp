// Start to first paint and resident size of the Qt floor (floor.cpp), on the offscreen platform:
// each iteration starts the program and waits for it to end at its first paint.
#include "bench/support/latency.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

void BM_QtFloorStartToFirstPaint(benchmark::State& state) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    long largestResidentKiB = 0;
    tavrel::bench::measureLatency(state, [&] {
        char* argv[] = {const_cast<char*>(TAVREL_APP_FLOOR), nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) {
            return false;
        }
        int status = 0;
        rusage usage{};
        if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return false;
        }
        largestResidentKiB = std::max(largestResidentKiB, usage.ru_maxrss);
        return true;
    });
    state.counters["resident_KiB"] = static_cast<double>(largestResidentKiB);
}
BENCHMARK(BM_QtFloorStartToFirstPaint)->Iterations(20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
