// Round-trip latency for Google Benchmark, which reports only means: each timed iteration is
// kept, and the median (p50), 90th and 99th percentiles are added to the benchmark's counters in
// microseconds. Benchmarks only.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace tavrel::bench {

inline void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double fraction) {
        return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

// Runs `roundTrip` once per iteration, timing each; `roundTrip` answers false to stop early.
template <typename RoundTrip> void measureLatency(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool carryOn = roundTrip();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!carryOn) {
            break;
        }
    }
    reportPercentiles(state, micros);
}

} // namespace tavrel::bench
