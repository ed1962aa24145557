// Cross-thread latency of RunLoop::post: thread A posts to loop B a task that posts back to loop
// A; one iteration is the whole round trip, both loops asleep in between. The percentiles come
// from the timed iterations themselves (Google Benchmark reports only means).
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0.0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void postRoundTrip(benchmark::State& state) {
    tavrel::RunLoop loopA;
    const tavrel::RunLoopRef refA = loopA.ref();
    std::promise<tavrel::RunLoopRef> loopBReady;
    std::thread threadB([&loopBReady] {
        tavrel::RunLoop loopB;
        loopBReady.set_value(loopB.ref());
        loopB.run();
    });
    const tavrel::RunLoopRef refB = loopBReady.get_future().get();

    std::vector<double> microseconds;
    microseconds.reserve(1 << 20);
    for (auto _ : state) {
        bool back = false;
        const auto start = std::chrono::steady_clock::now();
        refB.post([&refA, &back] { refA.post([&back] { back = true; }); });
        if (!loopA.runUntil([&back] { return back; }, 10s)) {
            state.SkipWithError("round trip lost");
            break;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    refB.stop();
    threadB.join();

    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = percentile(microseconds, 0.50);
    state.counters["p90_us"] = percentile(microseconds, 0.90);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
}

BENCHMARK(postRoundTrip)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
