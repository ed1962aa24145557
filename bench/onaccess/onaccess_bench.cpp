// The on-access daemon's clean-file cache at 1 M entries against std::set of the same 32-byte
// keys, in the same run: lookups of present keys, and insertion of fresh keys into a full tree.
#include "onaccess/vg_check.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using tavrel::onaccess::vg_check_cache;
using tavrel::onaccess::vg_file_digest;

constexpr std::size_t kEntries = 1'000'000;

const std::vector<vg_file_digest>& keys() {
    static const std::vector<vg_file_digest> all = [] {
        std::vector<vg_file_digest> k(2 * kEntries);
        std::mt19937_64 random(42);
        for (auto& key : k) {
            for (std::size_t i = 0; i < key.size(); i += 8) {
                const std::uint64_t word = random();
                std::memcpy(key.data() + i, &word, 8);
            }
        }
        return k;
    }();
    return all;
}

void BM_CacheLookup(benchmark::State& state) {
    static vg_check_cache cache(2 * kEntries);
    if (cache.size() == 0) {
        for (std::size_t i = 0; i < kEntries; ++i) {
            cache.add(keys()[i]);
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.contains(keys()[(i * 7919) % kEntries]));
        ++i;
    }
}
BENCHMARK(BM_CacheLookup);

void BM_SetLookup(benchmark::State& state) {
    static std::set<vg_file_digest> set(keys().begin(), keys().begin() + kEntries);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.count(keys()[(i * 7919) % kEntries]));
        ++i;
    }
}
BENCHMARK(BM_SetLookup);

// Fresh keys into a tree of 1 M, in batches of 1,000 removed again outside the timing.
void BM_CacheInsert(benchmark::State& state) {
    std::size_t next = kEntries;
    vg_check_cache cache(4 * kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
        cache.add(keys()[i]);
    }
    for (auto _ : state) {
        if (next == keys().size()) {
            state.PauseTiming();
            cache.purge();
            for (std::size_t i = 0; i < kEntries; ++i) {
                cache.add(keys()[i]);
            }
            next = kEntries;
            state.ResumeTiming();
        }
        cache.add(keys()[next++]);
    }
}
BENCHMARK(BM_CacheInsert)->Iterations(500'000);

void BM_SetInsert(benchmark::State& state) {
    std::size_t next = kEntries;
    std::set<vg_file_digest> set(keys().begin(), keys().begin() + kEntries);
    for (auto _ : state) {
        set.insert(keys()[next++]);
    }
}
BENCHMARK(BM_SetInsert)->Iterations(500'000);

} // namespace

BENCHMARK_MAIN();
