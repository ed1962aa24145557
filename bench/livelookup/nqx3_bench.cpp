// The lookup service against its floors, in the same run, all against the in-process reference
// server on loopback:
// - lookups per second from 40 client threads, each name distinct (so each is a DNS query),
//   with p50 and p99 from request to result; each client sleeps until the response callback
//   wakes it, then checks; the reference server's own capacity is the ceiling
//   (livelookup_http_bench);
// - one DNS TXT lookup through the service against a raw UDP request and reply of the same
//   query name to the same server (blocking sendto/recv);
// - a memory-cache hit: nqx3_request plus nqx3_response_check.
// The library's log level comes from its logging attribute (default 6); PMV_LOG_LEVEL in the
// environment is passed to that attribute, so `PMV_LOG_LEVEL=4` runs the same at level 4.
// Lines go to standard error: run with 2>/dev/null.
//
//     build/bench/bench/livelookup/nqx3_bench 2>/dev/null
//     taskset -c 2 build/bench/bench/livelookup/nqx3_bench 2>/dev/null
#include "bench/support/latency.h"
#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/nqx3/nqx3.h"
#include "livelookup/testserver/reference_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kSessions = 256;
constexpr std::uint32_t kCacheEntries = 1u << 20;

// The response callback: wakes the client thread that waits on the request's flag.
void wake_client(std::uint32_t, void* user_data) {
    if (user_data != nullptr) {
        auto* done = static_cast<std::atomic<std::uint32_t>*>(user_data);
        done->store(1);
        done->notify_one();
    }
}

struct Service {
    std::unique_ptr<testserver::ReferenceServer> server;
    std::thread loop;
};

Service& service() {
    static Service* started = [] {
        auto* made = new Service;
        made->server = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
        std::string error;
        if (!made->server->start(&error)) {
            std::abort();
        }
        nqx3_private_dns_server_port = static_cast<std::uint16_t>(made->server->dnsPort());
        if (const char* level = std::getenv("PMV_LOG_LEVEL")) {
            nqx3_set_attribute_unsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL,
                                        static_cast<std::uint32_t>(std::atoi(level)));
        }
        nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "bench");
        nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00");
        nqx3_set_attribute_string(
            NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST,
            "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258");
        nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "nqx.test");
        nqx3_set_attribute_string(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "127.0.0.1");
        nqx3_set_attribute_unsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, kSessions);
        if (nqx3_init(nqx2_get_memory_size(kSessions, kCacheEntries), wake_client) !=
            PMV_RETURN_OK) {
            std::abort();
        }
        made->loop = std::thread([] { nqx3_start(); });
        return made;
    }();
    return *started;
}

std::atomic<std::uint64_t> next_name{0};

std::string distinct_host() {
    return "n" + std::to_string(next_name++) + "-" + std::to_string(::getpid()) + ".example";
}

// One lookup to its end, polling as a job thread does but without sleeping between checks.
int lookup(const std::string& host) {
    std::uint32_t id = 0;
    int code = nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), nullptr,
                                0, nullptr, nullptr);
    if (code != PMV_RETURN_OK) {
        return code;
    }
    char text[NQX3_DESCRIPTION_LENGTH];
    for (;;) {
        std::uint32_t length = sizeof text;
        code = nqx3_response_check(id, text, &length, 0);
        if (code != PMV_RETURN_IN_PROGRESS) {
            return code;
        }
        std::this_thread::yield();
    }
}

// One lookup to its end, sleeping until the service's response callback says it is done (the
// client's cost is then one check, not a polling loop).
int lookup_woken(const std::string& host) {
    std::atomic<std::uint32_t> done{0};
    std::uint32_t id = 0;
    int code = nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), nullptr,
                                0, nullptr, &done);
    if (code != PMV_RETURN_OK) {
        return code;
    }
    char text[NQX3_DESCRIPTION_LENGTH];
    for (;;) {
        std::uint32_t length = sizeof text;
        code = nqx3_response_check(id, text, &length, 0);
        if (code != PMV_RETURN_IN_PROGRESS) {
            return code;
        }
        done.wait(0);
    }
}

void BM_Nqx3LookupsFrom40Threads(benchmark::State& state) {
    service();
    constexpr int kThreads = 40;
    constexpr int kPerThread = 500;
    std::vector<double> micros;
    std::mutex micros_mutex;
    std::atomic<int> failures{0};
    std::uint64_t lookups = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int thread = 0; thread < kThreads; ++thread) {
            clients.emplace_back([&] {
                std::vector<double> mine;
                mine.reserve(kPerThread);
                for (int at = 0; at < kPerThread; ++at) {
                    const std::string host = distinct_host();
                    const auto start = std::chrono::steady_clock::now();
                    const int code = lookup_woken(host);
                    mine.push_back(std::chrono::duration<double, std::micro>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
                    failures += code != PMV_RETURN_OK ? 1 : 0;
                }
                std::lock_guard<std::mutex> lock(micros_mutex);
                micros.insert(micros.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        lookups += kThreads * kPerThread;
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate);
    state.counters["failures"] = failures.load();
    tavrel::bench::reportPercentiles(state, micros);
}
BENCHMARK(BM_Nqx3LookupsFrom40Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Nqx3OneDnsLookup(benchmark::State& state) {
    service();
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        failures += lookup(distinct_host()) != PMV_RETURN_OK ? 1 : 0;
        return true;
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_Nqx3OneDnsLookup)->Unit(benchmark::kMicrosecond);

// The floor: the same query (the service's name for the request, its server label and the
// lookup domain) as one blocking UDP request and reply.
void BM_RawUdpTxtLookup(benchmark::State& state) {
    Service& running = service();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(running.server->dnsPort()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::uint8_t packet[512];
    std::uint8_t reply[1500];
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        const std::string host = distinct_host();
        nqx2_params params{};
        params.request_data = host.c_str();
        params.request_data_length = static_cast<std::uint32_t>(host.size());
        nqx2_encoded_query query{};
        nqx2_encode_data(&params, &query);
        const std::string name =
            std::string(query.query_name, query.query_name_length) + ".00.nqx.test";
        std::uint32_t length = sizeof packet;
        nqx2_dns_encode(name.c_str(), static_cast<std::uint32_t>(name.size()), packet, &length);
        send(fd, packet, length, 0);
        failures += recv(fd, reply, sizeof reply, 0) <= 0 ? 1 : 0;
        return true;
    });
    state.counters["failures"] = failures;
    close(fd);
}
BENCHMARK(BM_RawUdpTxtLookup)->Unit(benchmark::kMicrosecond);

void BM_Nqx3MemoryCacheHit(benchmark::State& state) {
    service();
    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    nqx2_cache_add_entry(0, "cached.example", nullptr, "wcached", now, now + 3600);
    char text[NQX3_DESCRIPTION_LENGTH];
    int failures = 0;
    for (auto _ : state) {
        std::uint32_t id = 0;
        nqx3_request_url(&id, "cached.example", 14, nullptr, 0, nullptr, nullptr);
        std::uint32_t length = sizeof text;
        failures += nqx3_response_check(id, text, &length, 0) != PMV_RETURN_OK ? 1 : 0;
    }
    state.counters["failures"] = failures;
}
BENCHMARK(BM_Nqx3MemoryCacheHit);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Service& running = service();
    nqx3_stop();
    running.loop.join();
    nqx3_fini();
    running.server->stop();
    std::_Exit(0);
}
