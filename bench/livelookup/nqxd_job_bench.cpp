// A lookup job of the real TavrelNQXD, as its clients run it: start the job, wait for its
// ".response" notification, fetch the result; against its floors in the same run. The daemon
// runs under a temporary root and asks the in-process reference server on loopback.
// - cached: one address answered from the daemon's memory cache; floor: the same two calls
//   over the service's socket answered without a lookup (fetches of an unknown job id).
// - uncached: a new address each time, so each is a DNS query to the server; floor: the two
//   calls plus one raw UDP request and reply of the same kind of query to the same server.
// - raw DNS: one raw UDP TXT query of the same form to the same server, the floor the targets
//   name: a cached job within 3x of it.
// - 40 in flight: jobs of new addresses started as earlier ones end, 40 outstanding at any
//   time, in lookups per second; floor: raw UDP queries with 40 outstanding. Target: at least
//   half the raw rate.
// - the same over the one-round-trip road the suite's own clients take: a cached job as one
//   call answered with its result (against the raw DNS floor), and lookups of new addresses in
//   batches of 40, one call per batch (against the raw rate with 40 outstanding); and the batch
//   road with 40 outstanding as the floor keeps them, from four callers with batches of 10.
// - the cached one-call job and the raw DNS floor in alternating slices, which both meet the
//   machine in the same state (see BM_NqxdOneCallCachedBesideRawDns): ratio_p50 is the target's;
//   likewise the batch road with 40 outstanding beside raw UDP with 40 outstanding, from four
//   caller threads (BM_Nqxd40InFlightBesideRawDns) and from one, as the floor's one thread keeps
//   its queries outstanding (BM_NqxdOneCaller40InFlightBesideRawDns: calls sent without waiting,
//   of one lookup each or of ten).
// - the suite's own clients, as their callers see them, beside the same floors in alternating
//   slices: TavrelWebD's request broker (a lookup asked for and delivered on the run loop, as a
//   connection proxy asks), one cached job (BM_BrokerCachedBesideRawDns) and 40 requests
//   pending (BM_Broker40InFlightBesideRawDns); and nqx-lookup, one process per lookup, cached
//   (BM_NqxLookupCachedBesideRawDns, with spawn_p50_us: the same program started for its usage
//   alone, the part of its time no lookup road can save) and 40 processes at once
//   (BM_NqxLookup40InFlightBesideRawDns).
// The lines each latency benchmark adds (p50_us, ...) are per job; compare the p50s. The
// daemon's processor time per job (daemon_cpu_us, all its threads, from the scheduler's
// accounting) does not depend on how busy the machine is, as the latencies do.
//
//     build/bench/bench/livelookup/nqxd_job_bench
//     taskset -c 0,1 build/bench/bench/livelookup/nqxd_job_bench --benchmark_filter='Beside'
//     NQXD_BENCH_DAEMON=<another TavrelNQXD> build/bench/bench/livelookup/nqxd_job_bench
#include "bench/support/latency.h"
#include "bench/support/median.h"
#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/testserver/reference_server.h"
#include "platform/ipc/connection.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/codec.h"
#include "platform/runloop/run_loop.h"
#include "web/broker/filter_request_broker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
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
    // The jobs of the in-flight benchmark whose response came, and whether some may have been
    // missed.
    std::set<std::string> outstanding;
    std::vector<std::string> answered;
    bool missed = false;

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
        // NQXD_BENCH_DAEMON: another build of the daemon, to compare with.
        const char* program = std::getenv("NQXD_BENCH_DAEMON");
        char* argv[] = {const_cast<char*>(program != nullptr ? program : TAVREL_NQXD_PATH),
                        nullptr};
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
        tavrel::notify::ObserverOptions hearing;
        hearing.missed = [made](const tavrel::notify::MissedNotifications&) {
            made->missed = true;
        };
        made->observer = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
            tavrel::kNqxResponseNotification, tavrel::kNqxNotificationObject,
            [made](const tavrel::notify::DistributedNotification& notification) {
                const auto id = notification.userInfo.find(tavrel::kNqxJobId);
                if (id == notification.userInfo.end()) {
                    return;
                }
                const std::string job = id->second.stringOr("");
                made->heard = made->heard || job == made->awaited;
                if (made->outstanding.erase(job) != 0) {
                    made->answered.push_back(job);
                }
            },
            std::move(hearing));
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

// Processor time of every thread of `pid` so far, in nanoseconds.
std::uint64_t processorNanoseconds(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::uint64_t onCpu = 0;
        std::ifstream(task.path() / "schedstat") >> onCpu;
        total += onCpu;
    }
    return total;
}

// Adds daemon_cpu_us: the daemon's processor time per job while `run` ran `jobs` jobs.
template <typename Run>
void countDaemonTime(benchmark::State& state, const Daemon& running, Run run) {
    const std::uint64_t before = processorNanoseconds(running.pid);
    const double jobs = run();
    const std::uint64_t after = processorNanoseconds(running.pid);
    if (jobs > 0) {
        state.counters["daemon_cpu_us"] = static_cast<double>(after - before) / 1000.0 / jobs;
    }
}

std::string distinctAddress() {
    static std::atomic<std::uint32_t> counter{0};
    const std::uint32_t next = ++counter;
    return "10." + std::to_string((next >> 16) & 255) + "." + std::to_string((next >> 8) & 255) +
           "." + std::to_string(next & 255);
}

// Runs one call of `size` lookups of new addresses: the lookups that failed, all of them when the
// reply is not one result per lookup.
pl::Array batchOfNewAddresses(int size) {
    pl::Array batch;
    for (int i = 0; i < size; ++i) {
        batch.push_back(pl::Value(pl::Array{pl::Value(std::int64_t{tavrel::kNqxQueryTypeIp}),
                                            pl::Value(distinctAddress())}));
    }
    return batch;
}

// How many of a batch's `size` lookups got no result in `results`.
int failuresIn(const Argument& results, int size) {
    const pl::Array* answered = results.value().ifArray();
    if (answered == nullptr || answered->size() != static_cast<std::size_t>(size)) {
        return size;
    }
    int failures = 0;
    for (const pl::Value& result : *answered) {
        const pl::Dictionary* dictionary = result.ifDictionary();
        failures += dictionary != nullptr && !dictionary->empty() ? 0 : 1;
    }
    return failures;
}

int runBatchOfNewAddresses(tavrel::TavrelDistantObject& client, int size) {
    const Argument results =
        client.forward(tavrel::kRunNqxQueryJobsSelector, {pl::Value(batchOfNewAddresses(size))});
    return failuresIn(results, size);
}

// Adds lookups_per_s and daemon_cpu_us for `completed` lookups run since the daemon had used
// `before` nanoseconds of processor time.
void countThroughput(benchmark::State& state, const Daemon& running, std::uint64_t before,
                     int completed) {
    if (completed > 0) {
        state.counters["daemon_cpu_us"] =
            static_cast<double>(processorNanoseconds(running.pid) - before) / 1000.0 / completed;
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(completed, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NqxdJobCached(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    runJob(running, tavrel::kNqxQueryTypeIp, "192.0.2.1");
    int failures = 0;
    const std::size_t queries = running.server->queryCount();
    countDaemonTime(state, running, [&] {
        tavrel::bench::measureLatency(state, [&] {
            failures += runJob(running, tavrel::kNqxQueryTypeIp, "192.0.2.1") ? 0 : 1;
            return true;
        });
        return static_cast<double>(state.iterations());
    });
    state.counters["failures"] = failures;
    state.counters["dns_queries"] = static_cast<double>(running.server->queryCount() - queries);
}
BENCHMARK(BM_NqxdJobCached)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The one-round-trip road: one call per job, answered with the result.
bool runOneCall(Daemon& running, const std::string& address) {
    const Argument result = running.client->forward(
        tavrel::kRunNqxQueryJobSelector,
        {pl::Value(std::int64_t{tavrel::kNqxQueryTypeIp}), pl::Value(address)});
    return result.value().ifDictionary() != nullptr;
}

// Next to the job road's cached job, before any benchmark of new addresses: their lookups leave
// the daemon work for some seconds after their answers (the HTTP race of each lookup, whose
// host the reference server does not resolve, retries and logs), which would land on this one.
void BM_NqxdOneCallCached(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    runOneCall(running, "192.0.2.1");
    int failures = 0;
    const std::size_t queries = running.server->queryCount();
    countDaemonTime(state, running, [&] {
        tavrel::bench::measureLatency(state, [&] {
            failures += runOneCall(running, "192.0.2.1") ? 0 : 1;
            return true;
        });
        return static_cast<double>(state.iterations());
    });
    state.counters["failures"] = failures;
    // A cached job asks the server nothing.
    state.counters["dns_queries"] = static_cast<double>(running.server->queryCount() - queries);
}
BENCHMARK(BM_NqxdOneCallCached)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_NqxdJobUncached(benchmark::State& state) {
    Daemon& running = daemon();
    int failures = 0;
    countDaemonTime(state, running, [&] {
        tavrel::bench::measureLatency(state, [&] {
            failures += runJob(running, tavrel::kNqxQueryTypeIp, distinctAddress()) ? 0 : 1;
            return true;
        });
        return static_cast<double>(state.iterations());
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

// One raw UDP socket to the reference server, sending TXT queries of the job's form.
class RawDns {
  public:
    explicit RawDns(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    }
    ~RawDns() { ::close(fd_); }
    RawDns(const RawDns&) = delete;
    RawDns& operator=(const RawDns&) = delete;

    void send(const std::string& address) {
        nqx2_params params{};
        params.request_type = 2;
        params.request_type_extended = 2;
        params.request_data = address.c_str();
        params.request_data_length = static_cast<std::uint32_t>(address.size());
        nqx2_encoded_query query{};
        nqx2_encode_data(&params, &query);
        const std::string name =
            std::string(query.query_name, query.query_name_length) + ".00." + kDomain;
        std::uint8_t packet[512];
        std::uint32_t length = sizeof packet;
        nqx2_dns_encode(name.c_str(), static_cast<std::uint32_t>(name.size()), packet, &length);
        ::send(fd_, packet, length, 0);
    }
    // False when no reply came within a second.
    bool receive() {
        std::uint8_t reply[1500];
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 1000) == 1 && ::recv(fd_, reply, sizeof reply, 0) > 0;
    }

  private:
    int fd_;
};

// Floor of the uncached job: the two calls and one raw UDP TXT query of the same form.
void BM_FloorTwoCallsAndRawUdp(benchmark::State& state) {
    Daemon& running = daemon();
    RawDns dns(running.server->dnsPort());
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        twoCalls(running);
        dns.send(distinctAddress());
        failures += dns.receive() ? 0 : 1;
        return true;
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_FloorTwoCallsAndRawUdp)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The floor the cached job is held to: one raw DNS TXT query and its reply.
void BM_FloorRawDns(benchmark::State& state) {
    Daemon& running = daemon();
    RawDns dns(running.server->dnsPort());
    int failures = 0;
    tavrel::bench::measureLatency(state, [&] {
        dns.send(distinctAddress());
        failures += dns.receive() ? 0 : 1;
        return true;
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_FloorRawDns)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// `ours` (one cached job) and the raw DNS floor in alternating slices of `slice` each, so that
// both meet the machine in the same state: on this machine's virtual processors a round trip
// turns several times slower for a while after some 50 ms of back-to-back exchanges, the raw
// floor's included, so two benchmarks run one after the other can meet different machines. Adds
// p50_us, raw_p50_us, ratio_p50 (ours over raw) and daemon_cpu_us per job of ours.
template <class RunOurs>
void compareWithRawDnsInSlices(benchmark::State& state, int slice, const RunOurs& ours) {
    Daemon& running = daemon();
    RawDns dns(running.server->dnsPort());
    std::vector<double> ourTimes;
    std::vector<double> raw;
    int failures = 0;
    const auto timed = [](std::vector<double>& into, const auto& roundTrip) {
        const auto start = std::chrono::steady_clock::now();
        const bool done = roundTrip();
        into.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        return done;
    };
    std::uint64_t daemonTime = 0;
    for (auto _ : state) {
        const std::uint64_t before = processorNanoseconds(running.pid);
        for (int i = 0; i < slice; ++i) {
            failures += timed(ourTimes, ours) ? 0 : 1;
        }
        daemonTime += processorNanoseconds(running.pid) - before;
        for (int i = 0; i < slice; ++i) {
            failures += timed(raw,
                              [&] {
                                  dns.send(distinctAddress());
                                  return dns.receive();
                              })
                            ? 0
                            : 1;
        }
    }
    state.counters["daemon_cpu_us"] =
        static_cast<double>(daemonTime) / 1000.0 / static_cast<double>(ourTimes.size());
    tavrel::bench::reportPercentiles(state, ourTimes);
    const double rawMedian = tavrel::bench::median(raw);
    state.counters["raw_p50_us"] = rawMedian;
    state.counters["ratio_p50"] = state.counters["p50_us"] / rawMedian;
    state.counters["failures"] = failures;
}

void BM_NqxdOneCallCachedBesideRawDns(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    runOneCall(running, "192.0.2.1");
    compareWithRawDnsInSlices(state, 50, [&] { return runOneCall(running, "192.0.2.1"); });
}
BENCHMARK(BM_NqxdOneCallCachedBesideRawDns)->Iterations(200);

constexpr int kInFlight = 40;
constexpr int kInFlightLookups = 4000;

// Lookups per second with kInFlight jobs outstanding, each started as soon as one ends.
void BM_NqxdJobs40InFlight(benchmark::State& state) {
    Daemon& running = daemon();
    int completed = 0;
    int refused = 0;
    int failures = 0;
    const auto startJob = [&] {
        const Argument job = running.client->forward(
            tavrel::kStartNqxQueryJobSelector,
            {pl::Value(std::int64_t{tavrel::kNqxQueryTypeIp}), pl::Value(distinctAddress())});
        if (const std::string* id = job.value().ifString()) {
            running.outstanding.insert(*id);
            return true;
        }
        ++refused;
        return false;
    };
    const auto fetch = [&](const std::string& id) {
        const Argument result =
            running.client->forward(tavrel::kGetNqxQueryJobResultsSelector, {pl::Value(id)});
        return result.value().ifDictionary() != nullptr;
    };
    const std::uint64_t before = processorNanoseconds(running.pid);
    for (auto _ : state) {
        running.outstanding.clear();
        running.answered.clear();
        completed = 0;
        int started = 0;
        while (started < kInFlight && startJob()) {
            ++started;
        }
        while (completed < kInFlightLookups) {
            running.missed = false;
            if (!running.loop->runUntil([&] { return !running.answered.empty() || running.missed; },
                                        10s)) {
                ++failures;
                break;
            }
            if (running.missed) {
                for (auto id = running.outstanding.begin(); id != running.outstanding.end();) {
                    if (fetch(*id)) {
                        running.answered.push_back(*id);
                        id = running.outstanding.erase(id);
                    } else {
                        ++id;
                    }
                }
            }
            std::vector<std::string> answered;
            answered.swap(running.answered);
            for (const std::string& id : answered) {
                failures += fetch(id) || running.missed ? 0 : 1;
                ++completed;
            }
            while (static_cast<int>(running.outstanding.size()) < kInFlight &&
                   started < kInFlightLookups && startJob()) {
                ++started;
            }
        }
        running.loop->runUntil([&] { return running.outstanding.empty(); }, 10s);
    }
    countThroughput(state, running, before, completed);
    state.counters["refused"] = refused;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_NqxdJobs40InFlight)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NqxdOneCallUncached(benchmark::State& state) {
    Daemon& running = daemon();
    int failures = 0;
    countDaemonTime(state, running, [&] {
        tavrel::bench::measureLatency(state, [&] {
            failures += runOneCall(running, distinctAddress()) ? 0 : 1;
            return true;
        });
        return static_cast<double>(state.iterations());
    });
    state.counters["failures"] = failures;
}
BENCHMARK(BM_NqxdOneCallUncached)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Lookups per second of new addresses sent in batches of kInFlight, one call per batch.
void BM_NqxdBatchesOf40(benchmark::State& state) {
    Daemon& running = daemon();
    int completed = 0;
    int failures = 0;
    const std::uint64_t before = processorNanoseconds(running.pid);
    for (auto _ : state) {
        completed = 0;
        while (completed < kInFlightLookups) {
            failures += runBatchOfNewAddresses(*running.client, kInFlight);
            completed += kInFlight;
        }
    }
    countThroughput(state, running, before, completed);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_NqxdBatchesOf40)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The batch road with kInFlight lookups outstanding, as the floor keeps them: kBatchCallers
// callers, each on its own thread and connection, send batches of kInFlight / kBatchCallers and
// the next one as soon as theirs is answered. BM_NqxdBatchesOf40 lets the lookups in flight fall
// to none at the end of every batch, which the floor never does.
constexpr int kBatchCallers = 4;

// `lookups` lookups of new addresses over the batch road with kInFlight outstanding; adds the
// batches that failed to `failures`.
void runBatches40InFlight(int lookups, std::atomic<int>& failures) {
    std::atomic<int> claimed{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kBatchCallers; ++caller) {
        callers.emplace_back([&] {
            tavrel::TavrelDistantObject client(tavrel::kZTKNQXServiceName,
                                               tavrel::kZTKNQXProtocolName, std::nullopt);
            constexpr int kBatch = kInFlight / kBatchCallers;
            while (claimed.fetch_add(kBatch) < lookups) {
                failures += runBatchOfNewAddresses(client, kBatch);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
}

// `lookups` raw UDP queries of new addresses with kInFlight outstanding; how many got no reply.
int runRawDns40Outstanding(RawDns& dns, int lookups) {
    for (int i = 0; i < kInFlight; ++i) {
        dns.send(distinctAddress());
    }
    int sent = kInFlight;
    for (int completed = 0; completed < lookups; ++completed) {
        if (!dns.receive()) {
            return lookups - completed;
        }
        if (sent < lookups) {
            dns.send(distinctAddress());
            ++sent;
        }
    }
    return 0;
}

void BM_NqxdBatches40InFlight(benchmark::State& state) {
    Daemon& running = daemon();
    std::atomic<int> failures{0};
    const std::uint64_t before = processorNanoseconds(running.pid);
    for (auto _ : state) {
        runBatches40InFlight(kInFlightLookups, failures);
    }
    countThroughput(state, running, before, kInFlightLookups);
    state.counters["failures"] = failures.load();
}
BENCHMARK(BM_NqxdBatches40InFlight)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Floor of the above: raw UDP queries of new addresses with kInFlight outstanding.
void BM_FloorRawDns40Outstanding(benchmark::State& state) {
    Daemon& running = daemon();
    RawDns dns(running.server->dnsPort());
    int failures = 0;
    for (auto _ : state) {
        failures += runRawDns40Outstanding(dns, kInFlightLookups);
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(kInFlightLookups, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_FloorRawDns40Outstanding)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The batch road with kInFlight lookups outstanding from one caller thread, as the floor's one
// thread keeps its queries: calls of `batch` lookups sent without waiting on one connection,
// each answered call followed at once by the next, until `lookups` are answered. Runs the
// calling thread's loop, which must be the one the client's connection is scheduled on.
void runAsync40InFlight(tavrel::RunLoop& loop, tavrel::TavrelDistantObject& client, int lookups,
                        int batch, std::atomic<int>& failures) {
    int sent = 0;
    int answered = 0;
    std::function<void()> sendBatch = [&] {
        sent += batch;
        const bool out = client.forwardAsync(
            tavrel::kRunNqxQueryJobsSelector, {pl::Value(batchOfNewAddresses(batch))},
            [&, batch](tavrel::ipc::CallOutcome outcome) {
                answered += batch;
                failures += outcome.succeeded() ? failuresIn(outcome.result, batch) : batch;
                if (sent < lookups) {
                    sendBatch();
                }
            });
        if (!out) {
            answered += batch;
            failures += batch;
        }
    };
    while (sent < kInFlight && sent < lookups) {
        sendBatch();
    }
    if (!loop.runUntil([&] { return answered >= sent; }, 60s)) {
        failures += sent - answered;
    }
}

// Our road and the floor in alternating slices, so that each slice of ours meets the machine in
// the state its floor's slice met: ratio_p50 is the median over the slices of (our rate / the
// floor's rate), the target's figure; ours_per_s and floor_per_s are the medians of each.
template <class RunOurs>
void compareWithRawDns40Outstanding(benchmark::State& state, const RunOurs& runOurs,
                                    int lookups = kInFlightLookups) {
    Daemon& running = daemon();
    RawDns dns(running.server->dnsPort());
    std::atomic<int> failures{0};
    std::vector<double> ours, floor, ratios;
    const auto rateOf = [lookups](const auto& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return lookups /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::uint64_t before = processorNanoseconds(running.pid);
    for (auto _ : state) {
        ours.push_back(rateOf([&] { runOurs(running, failures); }));
        floor.push_back(rateOf([&] { failures += runRawDns40Outstanding(dns, lookups); }));
        ratios.push_back(ours.back() / floor.back());
    }
    state.counters["daemon_cpu_us"] =
        static_cast<double>(processorNanoseconds(running.pid) - before) / 1000.0 /
        (static_cast<double>(ours.size()) * lookups);
    state.counters["ours_per_s"] = tavrel::bench::median(ours);
    state.counters["floor_per_s"] = tavrel::bench::median(floor);
    state.counters["ratio_p50"] = tavrel::bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["failures"] = failures.load();
}

// Four callers on threads of their own (runBatches40InFlight) beside the floor.
void BM_Nqxd40InFlightBesideRawDns(benchmark::State& state) {
    compareWithRawDns40Outstanding(state, [](Daemon&, std::atomic<int>& failures) {
        runBatches40InFlight(kInFlightLookups, failures);
    });
}
BENCHMARK(BM_Nqxd40InFlightBesideRawDns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

// One caller thread (runAsync40InFlight) beside the floor, in calls of range(0) lookups: 1, each
// job a call of its own, or 10.
void BM_NqxdOneCaller40InFlightBesideRawDns(benchmark::State& state) {
    daemon(); // started before the client looks its service up
    tavrel::TavrelDistantObject client(tavrel::kZTKNQXServiceName, tavrel::kZTKNQXProtocolName,
                                       std::nullopt);
    const int batch = static_cast<int>(state.range(0));
    compareWithRawDns40Outstanding(state, [&](Daemon& running, std::atomic<int>& failures) {
        runAsync40InFlight(*running.loop, client, kInFlightLookups, batch, failures);
    });
}
BENCHMARK(BM_NqxdOneCaller40InFlightBesideRawDns)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

// ---- The suite's own clients ----

// A connection proxy's side of the request broker: which of its lookups were delivered, and
// how many without an answer.
class BrokerRequester final : public tavrel::web::ZTKFilterRequestBrokerDelegateProtocol {
  public:
    void filterRequestBrokerDidReceiveScanResultForRequestToken(tavrel::web::ProxyRequestBroker&,
                                                                const pl::Value*,
                                                                const std::string&) override {}
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(tavrel::web::ProxyRequestBroker&,
                                                               const pl::Value* result,
                                                               const std::string& token) override {
        delivered.insert(token);
        unanswered += result == nullptr || result->ifDictionary() == nullptr ? 1 : 0;
    }
    std::set<std::string> delivered;
    int unanswered = 0;
};

// The broker of TavrelWebD, made on the daemon's run loop once the daemon serves.
tavrel::web::ZTKFilterRequestBroker& broker() {
    static auto* made = [] {
        daemon();
        return new tavrel::web::ZTKFilterRequestBroker;
    }();
    return *made;
}

pl::Value addressLookupInfo(const std::string& address) {
    return pl::Value(
        pl::Dictionary{{tavrel::web::kFilterRequestInfoQueryTypeKey,
                        pl::Value(std::int64_t{tavrel::kNqxQueryTypeIp})},
                       {tavrel::web::kFilterRequestInfoDestinationKey, pl::Value(address)}});
}

// One lookup through the broker, from the request to its delivery; false without an answer.
bool lookUpThroughBroker(const std::shared_ptr<BrokerRequester>& requester,
                         const std::string& address) {
    const int unanswered = requester->unanswered;
    const auto token = broker().requestNQXLookup(addressLookupInfo(address), requester);
    return token &&
           daemon().loop->runUntil([&] { return requester->delivered.contains(*token); }, 10s) &&
           requester->unanswered == unanswered;
}

void BM_BrokerCachedBesideRawDns(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    const auto requester = std::make_shared<BrokerRequester>();
    lookUpThroughBroker(requester, "192.0.2.1");
    compareWithRawDnsInSlices(state, 50,
                              [&] { return lookUpThroughBroker(requester, "192.0.2.1"); });
}
BENCHMARK(BM_BrokerCachedBesideRawDns)->Iterations(200);

// `lookups` lookups of new addresses through the broker, kInFlight pending at any time, each
// asked for as soon as one is delivered; adds those delivered without an answer to `failures`.
void runBroker40InFlight(int lookups, std::atomic<int>& failures) {
    const auto requester = std::make_shared<BrokerRequester>();
    int asked = 0;
    const auto ask = [&] {
        ++asked;
        if (!broker().requestNQXLookup(addressLookupInfo(distinctAddress()), requester)) {
            ++failures;
            requester->delivered.insert("not sent " + std::to_string(asked));
        }
    };
    while (asked < kInFlight && asked < lookups) {
        ask();
    }
    while (static_cast<int>(requester->delivered.size()) < lookups) {
        const std::size_t before = requester->delivered.size();
        if (!daemon().loop->runUntil([&] { return requester->delivered.size() > before; }, 10s)) {
            failures += lookups - static_cast<int>(requester->delivered.size());
            break;
        }
        for (std::size_t done = before; done < requester->delivered.size() && asked < lookups;
             ++done) {
            ask();
        }
    }
    failures += requester->unanswered;
}

void BM_Broker40InFlightBesideRawDns(benchmark::State& state) {
    broker();
    compareWithRawDns40Outstanding(state, [](Daemon&, std::atomic<int>& failures) {
        runBroker40InFlight(kInFlightLookups, failures);
    });
}
BENCHMARK(BM_Broker40InFlightBesideRawDns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

// nqx-lookup started with `arguments`, its output thrown away; its process id, or -1.
pid_t startNqxLookup(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), NQX_LOOKUP_PATH);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

bool exitedWithZero(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void BM_NqxLookupCachedBesideRawDns(benchmark::State& state) {
    Daemon& running = daemon();
    running.server->setRule("1.2.0.192.ip", testserver::Rule{"w l"});
    exitedWithZero(startNqxLookup({"--ip", "192.0.2.1"}));
    std::vector<double> spawns;
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        exitedWithZero(startNqxLookup({"--help"}));
        spawns.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    compareWithRawDnsInSlices(state, 10, [] {
        return exitedWithZero(startNqxLookup({"--ip", "192.0.2.1"}));
    });
    state.counters["spawn_p50_us"] = tavrel::bench::median(spawns);
}
BENCHMARK(BM_NqxLookupCachedBesideRawDns)->Iterations(50);

// `lookups` runs of nqx-lookup for new addresses, kInFlight of them running at any time.
void runNqxLookup40InFlight(int lookups, std::atomic<int>& failures) {
    std::set<pid_t> running;
    int started = 0;
    const auto start = [&] {
        ++started;
        const pid_t pid = startNqxLookup({"--ip", distinctAddress()});
        if (pid > 0) {
            running.insert(pid);
        } else {
            ++failures;
        }
    };
    while (started < kInFlight && started < lookups) {
        start();
    }
    while (!running.empty()) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0) {
            break;
        }
        if (running.erase(ended) == 0) {
            continue; // not one of ours
        }
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        if (started < lookups) {
            start();
        }
    }
}

void BM_NqxLookup40InFlightBesideRawDns(benchmark::State& state) {
    compareWithRawDns40Outstanding(
        state, [](Daemon&, std::atomic<int>& failures) { runNqxLookup40InFlight(400, failures); },
        400);
}
BENCHMARK(BM_NqxLookup40InFlightBesideRawDns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &daemon();
    return 0;
}
