// The protocol engine's answer cache against its floor, in the same run:
// - a memory hit of a 45-character answer (three parts) against std::unordered_map<uint64_t,
//   std::string>::find of the same key with a copy of the text into the same buffer;
// - a request lookup (nqx2_check_cache) for a short URL against one FNV-1a + fmix64 key of the
//   same bytes plus std::unordered_map::find of it, and that floor again with the clock read,
//   the lock and the two counts every lookup owes; the same for a long URL (SHA-1 path key);
// - encoding one query, starting it and pulling its DNS packet;
// - a disk hit (the file in the page cache; the smallest memory cache, 8 entries, cleared
//   before every lookup, which is counted in) against the same floor.
//
//     build/bench/bench/livelookup/nqx2_bench
//     taskset -c 2 build/bench/bench/livelookup/nqx2_bench
#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "livelookup/lib/nqx2/nqx2_platform_linux.h"
#include "livelookup/lib/nqx2/nqx2_requests.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/time.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint32_t CACHE_ENTRIES = 1 << 16;
const std::string ANSWER = "w\tcategory=news;risk=low;ttl=600;server=00xy";

struct Engine {
    std::vector<std::uint64_t> arena;
    std::string directory;
    NQX2_ATTRIBUTE_ENTRY service_table[15]{};
    char service_space[1024]{};

    Engine(std::uint32_t disk_size, std::uint32_t cache_entries) {
        char pattern[] = "/tmp/nqx2-bench-XXXXXX";
        directory = mkdtemp(pattern);
        nqx2_initialize_attributes();
        for (auto& entry : service_table) {
            entry.flags = NQX2_FLAG_NUMBER;
            entry.access = NQX2_ACCESS_ANY_TIME;
            entry.name = "NQX3_BENCH";
            entry.has_default = 1;
        }
        service_table[14] = {};
        service_table[14].flags = NQX2_FLAG_STRING;
        service_table[14].access = NQX2_ACCESS_ANY_TIME;
        service_table[14].maximum_length = sizeof service_space;
        service_table[14].name = "NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY";
        nqx2_initialize_attribute_class(1, service_table, 15, service_space, sizeof service_space,
                                        0);
        set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "bench");
        set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00");
        set_text(
            NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST,
            "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258");
        set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "lookup.example");
        set_text(NQX2_ATTRIBUTE_APP_DATA_DIRECTORY, directory);
        set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, 64);
        set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, disk_size);
        set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 1);
        nqx2_initialize_oem_optional(nqx2_oem_get_oem_optional());
        const std::uint64_t size = nqx2_get_memory_size(64, cache_entries);
        arena.assign(size / 8 + 1, 0);
        if (nqx2_initialize_memory(arena.data(), size) != NQX2_OK) {
            std::abort();
        }
    }
    ~Engine() {
        nqx2_shutdown();
        std::filesystem::remove_all(directory);
    }
    static void set_text(std::uint32_t id, const std::string& text) {
        NQX2_ATTRIBUTE_RECORD record{id, const_cast<char*>(text.data()),
                                     static_cast<std::uint32_t>(text.size()), 0, nullptr};
        nqx2_set_attribute(&record);
    }
    static void set_u32(std::uint32_t id, std::uint32_t value) {
        NQX2_ATTRIBUTE_RECORD record{id, &value, 4, 0, nullptr};
        nqx2_set_attribute(&record);
    }
};

NQX2_KEY key_for(const char* host) {
    NQX2_HASH_STATE state;
    NQX2_KEY key;
    nqx2_internal_key_start(&state, "u", &key);
    nqx2_internal_key_feed(&state, host, std::strlen(host), &key);
    return key;
}

void lookup_once(const NQX2_KEY& key, std::uint32_t now, char* text) {
    NQX2_CACHE_LOOKUP lookup{key, text, 65, now, NQX2_CACHE_FLAG_NO_HIT_COUNT, 0, 0, 0};
    nqx2_internal_cache_get(&lookup);
    if ((lookup.flags_out & NQX2_CACHE_FLAG_FOUND) == 0) {
        std::abort();
    }
    benchmark::DoNotOptimize(lookup.text_length);
}

NQX2_KEY store_answer(std::uint32_t now) {
    const NQX2_KEY key = key_for("www.example.com");
    nqx2_internal_cache_put(&key, now + 600, now, ANSWER.data(),
                            static_cast<std::uint32_t>(ANSWER.size()));
    return key;
}

void BM_Nqx2MemoryHit45(benchmark::State& state) {
    Engine engine(0, CACHE_ENTRIES);
    const std::uint32_t now = nqx2_internal_get_time();
    const NQX2_KEY key = store_answer(now);
    char text[65];
    for (auto _ : state) {
        lookup_once(key, now, text);
    }
}
BENCHMARK(BM_Nqx2MemoryHit45);

void BM_Nqx2DiskHit45(benchmark::State& state) {
    // The smallest memory cache (one set per part), so that clearing it costs next to nothing.
    Engine engine(NQX2_CACHE_HEADER_SIZE + 36 * 65536, 8);
    const std::uint32_t now = nqx2_internal_get_time();
    const NQX2_KEY key = store_answer(now);
    char text[65];
    for (auto _ : state) {
        nqx2_internal_mem_cache_clear();
        lookup_once(key, now, text);
    }
}
BENCHMARK(BM_Nqx2DiskHit45);

void BM_UnorderedMapFindFloor(benchmark::State& state) {
    std::unordered_map<std::uint64_t, std::string> map;
    const NQX2_KEY key = key_for("www.example.com");
    const std::uint64_t key64 = (std::uint64_t{key.word[0]} << 32) | key.word[1];
    for (std::uint64_t filler = 0; filler < CACHE_ENTRIES / 4; ++filler) {
        map.emplace(filler * 0x9E3779B97F4A7C15ULL, "w");
    }
    map[key64] = ANSWER;
    char text[65];
    for (auto _ : state) {
        auto found = map.find(key64);
        std::memcpy(text, found->second.data(), found->second.size() + 1);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_UnorderedMapFindFloor);

const std::string SHORT_PATH = "news/today.html";
const std::string LONG_PATH = std::string(180, 'p') + "/index.html";

// Stores an answer for (www.example.com, path) and looks it up through the request call.
void check_cache_hit(benchmark::State& state, const std::string& path) {
    Engine engine(0, CACHE_ENTRIES);
    nqx2_cache_add_entry(0, "www.example.com", nullptr, ANSWER.c_str(), 0, 0xFFFFFFFFu);
    char description[65];
    for (auto _ : state) {
        nqx2_params params{};
        params.request_type_extended = 0;
        params.request_data = "www.example.com";
        params.request_data_length = 15;
        params.request_data_extra = path.data();
        params.request_data_extra_length = static_cast<std::uint32_t>(path.size());
        params.description = description;
        params.description_length = sizeof description;
        nqx2_encoded_query query;
        if (nqx2_check_cache(&params, &query, 0) != 3) {
            std::abort();
        }
        benchmark::DoNotOptimize(params.description_length);
    }
}
void BM_Nqx2CheckCacheShortUrl(benchmark::State& state) {
    check_cache_hit(state, SHORT_PATH);
}
BENCHMARK(BM_Nqx2CheckCacheShortUrl);
void BM_Nqx2CheckCacheLongUrl(benchmark::State& state) {
    check_cache_hit(state, LONG_PATH);
}
BENCHMARK(BM_Nqx2CheckCacheLongUrl);

// The floor: FNV-1a 64 with fmix64 over the same bytes, then one map lookup and a copy.
// With `obligations`, also what every lookup must do besides: read the wall clock (the expiry
// test), take one lock and count two statistics (the cache hit and the request type's).
void key_and_map_find(benchmark::State& state, bool obligations) {
    std::unordered_map<std::uint64_t, std::string> map;
    for (std::uint64_t filler = 0; filler < CACHE_ENTRIES / 4; ++filler) {
        map.emplace(filler * 0x9E3779B97F4A7C15ULL, "w");
    }
    const std::string url = "uwww.example.com/" + SHORT_PATH;
    const auto hash = [](const std::string& text) {
        std::uint64_t value = 0xcbf29ce484222325ULL;
        for (const char c : text) {
            value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        value ^= value >> 33;
        value *= 0xff51afd7ed558ccdULL;
        value ^= value >> 33;
        value *= 0xc4ceb9fe1a85ec53ULL;
        return value ^ (value >> 33);
    };
    map[hash(url)] = ANSWER;
    char text[65];
    std::atomic<bool> lock{false};
    std::atomic<std::uint32_t> counters[2]{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(url.data());
        if (obligations) {
            timeval now{};
            gettimeofday(&now, nullptr);
            benchmark::DoNotOptimize(now);
            while (lock.exchange(true, std::memory_order_acquire)) {
            }
        }
        auto found = map.find(hash(url));
        std::memcpy(text, found->second.data(), found->second.size() + 1);
        if (obligations) {
            lock.store(false, std::memory_order_release);
            counters[0].fetch_add(1, std::memory_order_relaxed);
            counters[1].fetch_add(1, std::memory_order_relaxed);
        }
        benchmark::DoNotOptimize(text);
    }
}
void BM_KeyAndMapFindFloor(benchmark::State& state) {
    key_and_map_find(state, false);
}
BENCHMARK(BM_KeyAndMapFindFloor);
void BM_KeyAndMapFindWithClockLockCountersFloor(benchmark::State& state) {
    key_and_map_find(state, true);
}
BENCHMARK(BM_KeyAndMapFindWithClockLockCountersFloor);

std::uint16_t bench_query_id() {
    return 7;
}

void BM_Nqx2EncodePushPull(benchmark::State& state) {
    Engine engine(0, CACHE_ENTRIES);
    Engine::set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0);
    nqx2_oem_random_hook(bench_query_id);
    char description[65];
    for (auto _ : state) {
        nqx2_params params{};
        params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
        params.request_type_extended = 0;
        params.request_data = "www.example.com";
        params.request_data_length = 15;
        params.request_data_extra = SHORT_PATH.data();
        params.request_data_extra_length = static_cast<std::uint32_t>(SHORT_PATH.size());
        params.description = description;
        params.description_length = sizeof description;
        nqx2_encoded_query query{};
        if (nqx2_encode_data(&params, &query) != NQX2_OK ||
            nqx2_push_encoded_data(&params, &query) != 5) {
            std::abort();
        }
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        if (nqx2_pull_data_nqx_request(&params) != NQX2_OK) {
            std::abort();
        }
        benchmark::DoNotOptimize(params.udp_data_out_length);
        nqx2_close_context(&params);
    }
    nqx2_oem_random_hook(nullptr);
}
BENCHMARK(BM_Nqx2EncodePushPull);

} // namespace

BENCHMARK_MAIN();
