// The real Vigimon, started under a temporary root with the demo virus data and loading the real
// on-access host onto one marked folder, against the floors in the same run:
// - a cached clean open (open+close of a file the daemon already found clean) against the
//   four-wake floor (a listener that asks a peer process before it allows; target 2.25x) and
//   the bare listener that allows at once; an unmarked open shows the open itself;
// - an uncached 16 KB clean file, scanned and allowed: open+close of a file never opened before
//   (targets p50 150 us pinned, 300 us unpinned), against the floor that trades the same
//   messages with a peer process and does nothing else;
// - the first open of a clean 1 MiB file (scanned, its bytes carried to the daemon by the
//   extension's file protocol) against reading it and hashing it with SHA-256 in this process
//   (target 1.5x);
// - a status poll round trip on the daemon's world socket against the same 12-byte request and
//   4-byte answer with a raw AF_UNIX server that answers in a blocking loop (target 2x), on one
//   connection and with a connection per poll;
// - first opens right after a sweep (kSweepFiles fresh 16 KiB files opened by kSweepOpeners
//   threads at once) against the same first opens just before it, in alternating rounds: the
//   16 KiB and 1 MiB first opens after the sweep within 1.5x of those before it (a daemon or host
//   still slowed by the sweep when it ends shows here), with the in-process read-and-hash floor
//   of a 1 MiB file taken in the same rounds; it reports the medians before and after and their
//   ratios (ratio_16k, ratio_1m).
// The others report their p50, p90 and p99 in microseconds; the first opens also report the
// processor time the daemon and the host spent per open (daemon_cpu_us, host_cpu_us) and their
// threads' context switches per open (switches). Run it pinned to one CPU
// (taskset -c 2) and unpinned. Needs root and fanotify permission events.
//
//     sudo build/X/bench/onaccess/vigimon_bench
#include "bench/support/fanotify_floor.h"
#include "bench/support/latency.h"
#include "clients/onaccess/vg_request.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;
using tavrel::onaccess::VigimonRequest;
using tavrel::onaccess::VigimonStatusReply;
namespace fs = std::filesystem;

constexpr int kOpens = 20000;
constexpr int kFreshFiles = 2000;
constexpr std::size_t kFreshSize = 16 * 1024;
constexpr int kLargeFiles = 200;
constexpr std::size_t kLargeSize = 1024 * 1024;
constexpr int kSweepFiles = 10000;
constexpr int kSweepOpeners = 8;
constexpr int kSweepRounds = 4;
// The first opens measured before and after each sweep, of files made fresh for each.
constexpr int kProbeFiles = 40;
constexpr int kProbeLargeFiles = 8;

struct Setup {
    std::unique_ptr<testing::ScopedRoot> root;
    std::unique_ptr<testing::ChildProcess> daemon;
    std::string marked;
    std::string floors;
    std::string worldSocket;
    std::string failure;
};

Setup setup;

// The raw AF_UNIX floor: a forked server answering each 12-byte request with 4 bytes.
struct RawServer {
    std::string path;
    pid_t pid = -1;
};

RawServer rawServer;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void startRawServer() {
    char folder[] = "/tmp/vgbench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return;
    }
    rawServer.path = std::string(folder) + "/raw";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(rawServer.path);
    if (listening < 0 ||
        ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 16) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            VigimonRequest request{};
            const VigimonStatusReply reply{0};
            while (::recv(fd, &request, sizeof request, MSG_WAITALL) == sizeof request &&
                   ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply) {
            }
            ::close(fd);
        }
    }
    ::close(listening);
    rawServer.pid = child;
}

void stopRawServer() {
    if (rawServer.pid > 0) {
        ::kill(rawServer.pid, SIGKILL);
        ::waitpid(rawServer.pid, nullptr, 0);
    }
    if (!rawServer.path.empty()) {
        std::error_code ignored;
        fs::remove_all(fs::path(rawServer.path).parent_path(), ignored);
    }
}

bool probe(const std::string& securePath) {
    const int fd = connectTo(securePath);
    if (fd < 0) {
        return false;
    }
    const VigimonRequest request{4, 0, 0};
    std::uint32_t answer = 1;
    const bool answered = ::send(fd, &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
                          ::recv(fd, &answer, sizeof answer, MSG_WAITALL) == sizeof answer;
    ::close(fd);
    return answered && answer == 0;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string prepare() {
    if (::geteuid() != 0) {
        return "needs root for fanotify permission events";
    }
    if (!rawServer.pid || rawServer.pid < 0 || !bench::floorPeer().socket) {
        return "the floors' processes did not start";
    }
    setup.root = std::make_unique<testing::ScopedRoot>();
    const std::string root = setup.root->path();
    ::chmod(root.c_str(), 0755);
    fs::copy(std::string(TAVREL_DEMO_DATA) + "/Library", root + "/Library",
             fs::copy_options::recursive);
    for (const char* folder : {"/Library/Extensions", "/var/run", "/marked", "/floors"}) {
        fs::create_directories(root + folder);
    }
    setup.marked = root + "/marked";
    setup.floors = root + "/floors";
    setup.worldSocket = root + "/var/run/com.tavrel.kvq.vg.ipc";
    const std::string host = root + "/Library/Extensions/com.tavrel.kext.kvq";
    // The daemon leaves its host running when it stops, as it would leave a loaded extension.
    std::ofstream(host) << "#!/bin/sh\necho $$ > " << root << "/host.pid\nexec " << TAVREL_KVQ_HOST
                        << " --mark-directory " << setup.marked << " \"$@\"\n";
    ::chmod(host.c_str(), 0755);

    writeFile(setup.marked + "/clean", "nothing to see here\n");
    writeFile(setup.floors + "/clean", "nothing to see here\n");
    // Files never opened under the daemon: each is scanned once, at its first open.
    std::mt19937 random(21);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string content(kFreshSize, ' ');
    for (int i = 0; i < kFreshFiles; ++i) {
        for (char& c : content) {
            c = static_cast<char>(letter(random));
        }
        writeFile(setup.marked + "/fresh-" + std::to_string(i), content);
    }

    for (int i = 0; i < kSweepFiles; ++i) {
        writeFile(setup.marked + "/sweep-" + std::to_string(i), content);
    }
    for (int i = 0; i < kProbeFiles; ++i) {
        writeFile(setup.marked + "/probe-" + std::to_string(i), content);
    }

    // The large files' floor reads copies outside the marked folder.
    std::string large(kLargeSize, ' ');
    for (int i = 0; i < kLargeFiles; ++i) {
        for (char& c : large) {
            c = static_cast<char>(letter(random));
        }
        writeFile(setup.marked + "/large-" + std::to_string(i), large);
        writeFile(setup.floors + "/large-" + std::to_string(i), large);
        if (i < kProbeLargeFiles) {
            writeFile(setup.marked + "/probe-large-" + std::to_string(i), large);
        }
    }

    setup.daemon = testing::ChildProcess::start({TAVREL_VIGIMON});
    const std::string secure = root + "/var/run/com.tavrel.kvq.vg.ipcs";
    for (int i = 0; i < 600 && !probe(secure); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (!probe(secure)) {
        return "Vigimon did not answer its probe";
    }
    // Scanned once, cached from then on.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::open((setup.marked + "/clean").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "the clean file does not open";
        }
        ::close(fd);
    }
    return "";
}

pid_t hostPid() {
    pid_t host = 0;
    return setup.root && (std::ifstream(setup.root->path() + "/host.pid") >> host) ? host : 0;
}

void finish() {
    setup.daemon.reset();
    if (const pid_t host = hostPid(); host > 0) {
        ::kill(host, SIGTERM);
    }
    setup.root.reset();
}

bool openClose(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool skipped(benchmark::State& state) {
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return true;
    }
    return false;
}

void BM_CachedCleanOpen(benchmark::State& state) {
    if (skipped(state)) {
        return;
    }
    const std::string path = setup.marked + "/clean";
    bench::measureLatency(state, [&] { return openClose(path); });
}

void BM_UnmarkedOpen(benchmark::State& state) {
    if (skipped(state)) {
        return;
    }
    const std::string path = setup.floors + "/clean";
    bench::measureLatency(state, [&] { return openClose(path); });
}

void floorOpen(benchmark::State& state, bench::Floor kind) {
    if (skipped(state)) {
        return;
    }
    bench::FloorListener floor(setup.floors, kind);
    if (!floor.ready()) {
        state.SkipWithError("cannot mark the floor's folder");
        return;
    }
    const std::string path = setup.floors + "/clean";
    bench::measureLatency(state, [&] { return openClose(path); });
}

void BM_BareListenerFloor(benchmark::State& state) {
    floorOpen(state, bench::Floor::Bare);
}

void BM_FourWakeFloor(benchmark::State& state) {
    floorOpen(state, bench::Floor::AskPeer);
}

void BM_ScanExchangesFloor(benchmark::State& state) {
    floorOpen(state, bench::Floor::ScanExchanges);
}

// What a process's threads have cost so far: processor time and the times they gave up or lost
// the processor.
struct ProcessCost {
    double cpuMicros = 0;
    double switches = 0;
};

ProcessCost costOf(pid_t pid) {
    ProcessCost cost;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::uint64_t runNanos = 0;
        if (std::ifstream(task.path() / "schedstat") >> runNanos) {
            cost.cpuMicros += static_cast<double>(runNanos) / 1000.0;
        }
        std::ifstream status(task.path() / "status");
        std::string field;
        double count = 0;
        while (status >> field) {
            if ((field == "voluntary_ctxt_switches:" || field == "nonvoluntary_ctxt_switches:") &&
                status >> count) {
                cost.switches += count;
            }
        }
    }
    return cost;
}

// Each file is opened once: its first open is scanned. Reports what the daemon and the host
// spent per open beside the latency.
void firstOpens(benchmark::State& state, const char* prefix, int files) {
    if (skipped(state)) {
        return;
    }
    const pid_t daemon = setup.daemon->pid();
    const pid_t host = hostPid();
    const ProcessCost daemonBefore = costOf(daemon);
    const ProcessCost hostBefore = costOf(host);
    int next = 0;
    bench::measureLatency(state, [&] {
        return next < files && openClose(setup.marked + prefix + std::to_string(next++));
    });
    const ProcessCost daemonAfter = costOf(daemon);
    const ProcessCost hostAfter = costOf(host);
    const double opens = std::max(next, 1);
    state.counters["daemon_cpu_us"] = (daemonAfter.cpuMicros - daemonBefore.cpuMicros) / opens;
    state.counters["host_cpu_us"] = (hostAfter.cpuMicros - hostBefore.cpuMicros) / opens;
    state.counters["switches"] =
        (daemonAfter.switches - daemonBefore.switches + hostAfter.switches - hostBefore.switches) /
        opens;
}

void BM_Uncached16KBCleanOpen(benchmark::State& state) {
    firstOpens(state, "/fresh-", kFreshFiles);
}

void BM_Uncached1MiBCleanOpen(benchmark::State& state) {
    firstOpens(state, "/large-", kLargeFiles);
}

// The floor of a first open: the same bytes read and hashed once, in this process.
class ReadAndHash {
  public:
    ReadAndHash() : buffer_(64 * 1024), context_(EVP_MD_CTX_new()) {}
    ~ReadAndHash() { EVP_MD_CTX_free(context_); }
    ReadAndHash(const ReadAndHash&) = delete;
    ReadAndHash& operator=(const ReadAndHash&) = delete;

    bool operator()(const std::string& path) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            return false;
        }
        ssize_t got = 0;
        while ((got = ::read(fd.get(), buffer_.data(), buffer_.size())) > 0) {
            EVP_DigestUpdate(context_, buffer_.data(), static_cast<std::size_t>(got));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        return got == 0 && EVP_DigestFinal_ex(context_, digest, &length) == 1;
    }

  private:
    std::vector<char> buffer_;
    EVP_MD_CTX* context_;
};

void BM_ReadAndHash1MiBFloor(benchmark::State& state) {
    if (skipped(state)) {
        return;
    }
    ReadAndHash readAndHash;
    int next = 0;
    bench::measureLatency(state, [&] {
        return next < kLargeFiles && readAndHash(setup.floors + "/large-" + std::to_string(next++));
    });
}

// Makes files fresh to the daemon: a new change time changes their identity, so the next open
// of each is scanned again.
bool refresh(const std::string& prefix, int files) {
    for (int i = 0; i < files; ++i) {
        if (::utimensat(AT_FDCWD, (prefix + std::to_string(i)).c_str(), nullptr, 0) != 0) {
            return false;
        }
    }
    return true;
}

// The time of one open+close in microseconds, or a negative number when it failed.
double timedOpen(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const bool opened = openClose(path);
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return opened ? micros : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first opens of one round: every probe file of each size, made fresh beforehand.
struct ProbeTimes {
    std::vector<double> small;
    std::vector<double> large;
    std::vector<double> floor;
};

bool probeFirstOpens(ProbeTimes& times, ReadAndHash& readAndHash) {
    for (int i = 0; i < std::max(kProbeFiles, kProbeLargeFiles); ++i) {
        if (i < kProbeFiles) {
            times.small.push_back(timedOpen(setup.marked + "/probe-" + std::to_string(i)));
        }
        if (i < kProbeLargeFiles) {
            times.large.push_back(timedOpen(setup.marked + "/probe-large-" + std::to_string(i)));
            const auto start = std::chrono::steady_clock::now();
            if (!readAndHash(setup.floors + "/large-" + std::to_string(i))) {
                return false;
            }
            times.floor.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    return std::none_of(times.small.begin(), times.small.end(), [](double t) { return t < 0; }) &&
           std::none_of(times.large.begin(), times.large.end(), [](double t) { return t < 0; });
}

// kSweepOpeners threads open the kSweepFiles files between them, each once.
bool sweep() {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < kSweepOpeners; ++t) {
        openers.emplace_back([&] {
            for (int i = next++; i < kSweepFiles; i = next++) {
                if (!openClose(setup.marked + "/sweep-" + std::to_string(i))) {
                    failed = true;
                }
            }
        });
    }
    for (std::thread& opener : openers) {
        opener.join();
    }
    return !failed;
}

// Rounds of: the probes' first opens, the sweep, the probes (fresh again) opened at once.
void BM_FirstOpensAfterSweep(benchmark::State& state) {
    if (skipped(state)) {
        return;
    }
    ProbeTimes before;
    ProbeTimes after;
    ReadAndHash readAndHash;
    double sweepSeconds = 0;
    for (auto _ : state) {
        for (int round = 0; round < kSweepRounds; ++round) {
            const std::string probes = setup.marked + "/probe-";
            if (!refresh(probes, kProbeFiles) || !refresh(probes + "large-", kProbeLargeFiles) ||
                !refresh(setup.marked + "/sweep-", kSweepFiles) ||
                !probeFirstOpens(before, readAndHash) || !refresh(probes, kProbeFiles) ||
                !refresh(probes + "large-", kProbeLargeFiles)) {
                state.SkipWithError("a probe file does not open");
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!sweep()) {
                state.SkipWithError("a swept file does not open");
                return;
            }
            sweepSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!probeFirstOpens(after, readAndHash)) {
                state.SkipWithError("a probe file does not open");
                return;
            }
        }
    }
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        return median(b) > 0 ? median(a) / median(b) : 0;
    };
    state.counters["before_16k_p50_us"] = median(before.small);
    state.counters["after_16k_p50_us"] = median(after.small);
    state.counters["ratio_16k"] = ratio(after.small, before.small);
    state.counters["before_1m_p50_us"] = median(before.large);
    state.counters["after_1m_p50_us"] = median(after.large);
    state.counters["ratio_1m"] = ratio(after.large, before.large);
    state.counters["floor_before_1m_p50_us"] = median(before.floor);
    state.counters["floor_after_1m_p50_us"] = median(after.floor);
    state.counters["sweep_s"] = sweepSeconds / kSweepRounds;
}

// One status request answered at once (its argument is not the daemon's state) on `fd`.
bool statusRoundTrip(int fd) {
    const VigimonRequest request{5, 9, 0};
    VigimonStatusReply reply{};
    return ::send(fd, &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
           ::recv(fd, &reply, sizeof reply, MSG_WAITALL) == sizeof reply;
}

void roundTrips(benchmark::State& state, const std::string& path) {
    if (skipped(state)) {
        return;
    }
    const UniqueFd fd(connectTo(path));
    if (!fd) {
        state.SkipWithError("cannot connect");
        return;
    }
    bench::measureLatency(state, [&] { return statusRoundTrip(fd.get()); });
}

void connectedRoundTrips(benchmark::State& state, const std::string& path) {
    if (skipped(state)) {
        return;
    }
    bench::measureLatency(state, [&] {
        const UniqueFd fd(connectTo(path));
        return fd && statusRoundTrip(fd.get());
    });
}

void BM_StatusPoll(benchmark::State& state) {
    roundTrips(state, setup.worldSocket);
}
void BM_RawUnixRoundTrip(benchmark::State& state) {
    roundTrips(state, rawServer.path);
}
void BM_StatusPollWithConnect(benchmark::State& state) {
    connectedRoundTrips(state, setup.worldSocket);
}
void BM_RawUnixRoundTripWithConnect(benchmark::State& state) {
    connectedRoundTrips(state, rawServer.path);
}

BENCHMARK(BM_UnmarkedOpen)->Iterations(kOpens);
BENCHMARK(BM_BareListenerFloor)->Iterations(kOpens);
BENCHMARK(BM_FourWakeFloor)->Iterations(kOpens);
BENCHMARK(BM_CachedCleanOpen)->Iterations(kOpens);
BENCHMARK(BM_ScanExchangesFloor)->Iterations(kFreshFiles);
BENCHMARK(BM_Uncached16KBCleanOpen)->Iterations(kFreshFiles);
BENCHMARK(BM_ReadAndHash1MiBFloor)->Iterations(kLargeFiles);
BENCHMARK(BM_Uncached1MiBCleanOpen)->Iterations(kLargeFiles);
BENCHMARK(BM_FirstOpensAfterSweep)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUnixRoundTrip)->Iterations(kOpens);
BENCHMARK(BM_StatusPoll)->Iterations(kOpens);
BENCHMARK(BM_RawUnixRoundTripWithConnect)->Iterations(kOpens / 4);
BENCHMARK(BM_StatusPollWithConnect)->Iterations(kOpens / 4);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Both floors' processes are forked before any thread exists.
    bench::startFloorPeer();
    startRawServer();
    setup.failure = prepare();
    benchmark::RunSpecifiedBenchmarks();
    finish();
    stopRawServer();
    bench::stopFloorPeer();
    benchmark::Shutdown();
    return 0;
}
