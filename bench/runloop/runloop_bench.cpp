// Cross-thread latency of RunLoop::post: thread A posts to loop B a task that posts back to loop
// A; one iteration is the whole round trip, both loops asleep in between. Built twice: on the
// libev loop (runloop_bench) and on the Qt loop of the GUI programs (runloop_qt_bench, whose own
// main makes the application object Qt's loops need).
#include "bench/support/latency.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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

    tavrel::bench::measureLatency(state, [&] {
        bool back = false;
        refB.post([&refA, &back] { refA.post([&back] { back = true; }); });
        if (!loopA.runUntil([&back] { return back; }, 10s)) {
            state.SkipWithError("round trip lost");
            return false;
        }
        return true;
    });
    refB.stop();
    threadB.join();
}

BENCHMARK(postRoundTrip)->UseRealTime()->MinTime(2.0);

} // namespace

#ifndef TAVREL_BENCH_OWN_MAIN
BENCHMARK_MAIN();
#endif
