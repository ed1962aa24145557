// A lookup job of the real TavrelNQXD, as its clients run it: start the job, wait for its
// ".response" notification, fetch the result; against its floors in the same run. The daemon
// runs under a temporary root and asks the in-process reference server on loopback.
// - cached: one address answered from the daemon's memory cache; floor: the same two calls
//   over the service's socket answered without a lookup (fetches of an unknown job id).
// - uncached: a new address each time, so each is a DNS query to the server; floor: the two
//   calls plus one raw UDP request and reply of the same kind of query to the same server.
// The lines each benchmark adds (p50_us, ...) are per job; compare the p50s.
//
//     build/bench/bench/livelookup/nqxd_job_bench
//     taskset -c 2 build/bench/bench/livelookup/nqxd_job_bench
#include "bench/support/latency.h"
#include "foundation/distantobject/distant_object.h"
#include "livelookup/daemon/nqx_protocol.h"
#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/testserver/reference_server.h"
#include "platform/ipc/connection.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavrel::ipc::Argument;

constexpr const char* kDomain = "nqx.test";

struct Daemon {
    std::string root;
    std::unique_ptr<testserver::ReferenceServer> server;
    pid_t pid = -1;
    std::unique_ptr<tavrel::RunLoop> loop;
    std::unique_ptr<tavrel::TavrelDistantObject> client;
    tavrel::notify::DistributedNotificationCenter::Registration observer;
    std::string awaited;
    bool heard = false;

    ~Daemon() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

void writeConfiguration(const std::string& root, int dnsPort) {
    const pl::Dictionary file{{"NQXTopLevelDomain", pl::Value(kDomain)},
                              {"NQXDNSPort", pl::Value(std::int64_t{dnsPort})},
                              {"NQXDNSServers", pl::Value(pl::Array{pl::Value("127.0.0.1")})}};
    const pl::EncodeResult encoded = pl::encode(pl::Value(file), pl::Format::Xml);
    const std::string folder = root + "/Library/Tavrel Anti-Virus";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/com.tavrel.nqx.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
}

Daemon& daemon() {
    static Daemon* running = [] {
        auto* made = new Daemon;
        char pattern[] = "/tmp/nqxb.XXXXXX";
        made->root = ::mkdtemp(pattern);
        ::setenv("TAVREL_ROOT", made->root.c_str(), 1);
        testserver::ServerOptions options;
        options.domain = kDomain;
        made->server = std::make_unique<testserver::ReferenceServer>(options);
        std::string error;
        if (!made->server->start(&error)) {
            std::fprintf(stderr, "reference server: %s\n", error.c_str());
            std::exit(1);
        }
        writeConfiguration(made->root, made->server->dnsPort());
        char* argv[] = {const_cast<char*>(TAVREL_NQXD_PATH), nullptr};
        if (posix_spawn(&made->pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "cannot start TavrelNQXD\n");
            std::exit(1);
        }
        made->loop = std::make_unique<tavrel::RunLoop>();
        made->loop->runUntil(
            [] {
                return tavrel::ipc::Connection::connectWithRegisteredName(
                           tavrel::kZTKNQXServiceName) != nullptr;
            },
            10s);
        tavrel::ZTKNQXProtocol();
        made->client = std::make_unique<tavrel::TavrelDistantObject>(
            tavrel::kZTKNQXServiceName, tavrel::kZTKNQXProtocolName, std::nullopt);
        made->observer = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
            tavrel::kNqxResponseNotification, tavrel::kNqxNotificationObject,
            [made](const tavrel::notify::DistributedNotification& notification) {
                const auto id = notification.userInfo.find(tavrel::kNqxJobId);
                made->heard = made->heard || (id != notification.userInfo.end() &&
                                              id->second.stringOr("") == made->awaited);
            });
        return made;
    }();
    return *running;
}

// One job from start to fetch; false when any step failed.
bool runJob(Daemon& running, std::int32_t type, const std::string& address) {
    const Argument job = running.client->forward(
        tavrel::kStartNqxQueryJobSelector, {pl::Value(std::int64_t{type}), pl::Value(address)});
    const std::string* id = job.value().ifString();
    if (id == nullptr) {
        return false;
    }
    running.awaited = *id;
    running.heard = false;
    running.loop->runUntil([&] { return running.heard; }, 10s);
    const Argument result =
        running.client->forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value(*id)});
    return running.heard && result.value().ifDictionary() != nullptr;
}

std::string distinctAddress() {
    static std::uint32_t next = 0;
    ++next;
    return "10." + std::to_string((next >> 16) & 255) + "." + std::to_string((next >> 8) & 255) +
           "." + std::to_string(next & 255);
}

void BM_NqxdJobCached(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    runJob(running, tavrel::kNqxQueryTypeIp, "192.0.2.1");
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        failures += runJob(running, tavrel::kNqxQueryTypeIp, "192.0.2.1") ? 0 : 1;
        return true;
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_NqxdJobCached)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_NqxdJobUncached(benchmark::State& state) {
    Daemon& running = daemon();
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        failures += runJob(running, tavrel::kNqxQueryTypeIp, distinctAddress()) ? 0 : 1;
        return true;
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_NqxdJobUncached)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Floor of the cached job: the job's two calls, answered at once.
void twoCalls(Daemon& running) {
    running.client->forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value("unknown")});
    running.client->forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value("unknown")});
}

void BM_FloorTwoCalls(benchmark::State& state) {
    Daemon& running = daemon();
    tavrel::bench::measureLatency(state, [&] {
        twoCalls(running);
        return true;
    });
}
BENCHMARK(BM_FloorTwoCalls)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Floor of the uncached job: the two calls and one raw UDP TXT query of the same form.
void BM_FloorTwoCallsAndRawUdp(benchmark::State& state) {
    Daemon& running = daemon();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(running.server->dnsPort()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::uint8_t packet[512];
    std::uint8_t reply[1500];
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        twoCalls(running);
        const std::string address = distinctAddress();
        nqx2_params params{};
        params.request_type = 2;
        params.request_type_extended = 2;
        params.request_data = address.c_str();
        params.request_data_length = static_cast<std::uint32_t>(address.size());
        nqx2_encoded_query query{};
        nqx2_encode_data(&params, &query);
        const std::string name =
            std::string(query.query_name, query.query_name_length) + ".00." + kDomain;
        std::uint32_t length = sizeof packet;
        nqx2_dns_encode(name.c_str(), static_cast<std::uint32_t>(name.size()), packet, &length);
        ::send(fd, packet, length, 0);
        failures += ::recv(fd, reply, sizeof reply, 0) <= 0 ? 1 : 0;
        return true;
    });
    state.counters["failures"] = failures;
    ::close(fd);
}
BENCHMARK(BM_FloorTwoCallsAndRawUdp)->Unit(benchmark::kMicrosecond)->Iterations(1000);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &daemon();
    return 0;
}
