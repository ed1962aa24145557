// The cost fanotify interception adds to an open: open()+close() of a small file in a directory
// marked by the on-access host, with a daemon thread that allows every file at once, against the
// same loop in an unmarked directory of the same file system, in the same run. Each benchmark
// reports its per-open p50 and p99 in microseconds. A third run in the marked directory with the
// extension's listener inactive shows what interception costs before the extension is asked.
//
// Two floors run beside them, on fanotify groups of their own: a bare listener that allows each
// open at once (two wakes: the listener, then the opener), and one that first asks a second
// process over a sequenced-packet socket and waits for its answer (four wakes: listener, peer,
// listener, opener), the least any design with a separate daemon can do. The host with a
// daemon that allows at once is measured against the second. Run it pinned to one CPU
// (taskset -c 2) and unpinned. Needs root and fanotify permission events.
//
// Besides the opener's latency, side_cpu_us is the processor time per open of everything that
// answers it (the host and the daemon thread, or the floor's listener and peer): a figure the
// load of a shared machine disturbs far less than the latency.
//
//     sudo build/X/bench/kernel/kernel_bench
#include "bench/support/fanotify_floor.h"
#include "kext/onaccess/kvq_wire.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;

using bench::Floor;
using bench::FloorListener;
using bench::startFloorPeer;
using bench::stopFloorPeer;

struct Setup {
    std::unique_ptr<testing::ScopedRoot> root;
    std::unique_ptr<testing::ScopedTempDir> marked;
    std::unique_ptr<testing::ScopedTempDir> unmarked;
    std::unique_ptr<testing::ScopedTempDir> floors;
    std::unique_ptr<testing::ChildProcess> host;
    UniqueFd daemon;
    std::thread answering;
    std::atomic<bool> stopping{false};
    std::string failure;
};

Setup setup;

int command(std::uint32_t code) {
    kvq::kext_control_command_record record{};
    record.command = code;
    return kernel::client::writeSysctl(kvq::KVQ_SYSCTL_NAME, std::as_bytes(std::span(&record, 1)));
}

// Allows every scan request at once, without reading the file: a receive and a send per
// request, as the four-wake floor's peer does.
void answerAll(int fd) {
    std::vector<std::byte> message(kvq::KVQ_MESSAGE_AREA_SIZE);
    std::byte complete[kvq::KVQ_MESSAGE_MIN_SIZE] = {};
    kvq::kext_file_request_header header{};
    header.request = kvq::KVQ_KCTL_REQ_COMPLETE;
    std::memcpy(complete, &header, sizeof header);
    complete[kvq::KVQ_MESSAGE_HEADER_SIZE] = std::byte{kvq::KVQ_RESULT_ALLOW};
    // The receive gives up now and then, so that the thread sees the end of the run.
    const timeval patience{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    while (!setup.stopping) {
        const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0 || ::send(fd, complete, sizeof complete, MSG_NOSIGNAL) < 0) {
            return;
        }
    }
}

std::string prepare() {
    if (::geteuid() != 0) {
        return "needs root for fanotify permission events";
    }
    UniqueFd probe(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!probe) {
        return std::string("fanotify permission events unavailable: ") + std::strerror(errno);
    }
    setup.root = std::make_unique<testing::ScopedRoot>();
    setup.marked = std::make_unique<testing::ScopedTempDir>();
    setup.unmarked = std::make_unique<testing::ScopedTempDir>();
    setup.floors = std::make_unique<testing::ScopedTempDir>();
    for (const auto* dir : {setup.marked.get(), setup.unmarked.get(), setup.floors.get()}) {
        std::ofstream(*dir / "small") << "small file";
    }
    setup.host = testing::ChildProcess::start(
        {TAVREL_KVQ_HOST, "--mark-directory", setup.marked->path(), "--ready-fd", "1"});
    if (!setup.host || !setup.host->waitForLine("ready", 10s)) {
        return "the host did not start";
    }
    if (const int error = kernel::client::connectControl(kvq::KVQ_CONTROL_NAME, setup.daemon)) {
        return std::string("cannot connect: ") + std::strerror(error);
    }
    setup.answering = std::thread(answerAll, setup.daemon.get());
    return "";
}

void finish() {
    setup.stopping = true;
    if (setup.answering.joinable()) {
        setup.answering.join();
    }
    setup.daemon.reset();
    setup.host.reset();
}

enum class Directory { Unmarked, MarkedInactive, Marked, BareFloor, FourWakeFloor };

double fourWakeFloorP50 = 0; // of this run, once its benchmark ran

// Processor time of a process (user and system, from /proc), in microseconds.
double processCpuMicroseconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) { // utime, stime
            ticks += std::stod(field);
        }
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double threadCpuMicroseconds(std::thread& thread) {
    clockid_t clock;
    timespec now{};
    if (!thread.joinable() || ::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void openClose(benchmark::State& state, Directory directory) {
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    const bool host = directory == Directory::Marked || directory == Directory::MarkedInactive;
    // Inactive: intercepted and handed to the accessing threads, but no listener to ask.
    const int activation =
        command(directory == Directory::Marked ? kvq::KVQ_CMD_ACTIVATE : kvq::KVQ_CMD_DEACTIVATE);
    if (activation != 0 && activation != EPERM) { // EPERM: already in that state
        state.SkipWithError("cannot switch the listener");
        return;
    }
    std::unique_ptr<FloorListener> floor;
    if (directory == Directory::BareFloor || directory == Directory::FourWakeFloor) {
        if (directory == Directory::FourWakeFloor && !bench::floorPeer().socket) {
            state.SkipWithError("no peer process");
            return;
        }
        floor = std::make_unique<FloorListener>(
            setup.floors->path(), directory == Directory::BareFloor ? Floor::Bare : Floor::AskPeer);
        if (!floor->ready()) {
            state.SkipWithError("cannot mark the floor's folder");
            return;
        }
    }
    const testing::ScopedTempDir& folder = host    ? *setup.marked
                                           : floor ? *setup.floors
                                                   : *setup.unmarked;
    const std::string path = folder / "small";
    // The processor time of whatever answers the opens.
    const auto sideCpu = [&] {
        if (host) {
            return processCpuMicroseconds(setup.host->pid()) +
                   threadCpuMicroseconds(setup.answering);
        }
        if (floor) {
            return threadCpuMicroseconds(floor->thread()) +
                   (directory == Directory::FourWakeFloor
                        ? processCpuMicroseconds(bench::floorPeer().pid)
                        : 0.0);
        }
        return 0.0;
    };
    std::vector<double> samples;
    samples.reserve(1 << 16);
    const double sideCpuBefore = sideCpu();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        ::close(fd);
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double sideCpuUsed = sideCpu() - sideCpuBefore;
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        const double p50 = samples[samples.size() / 2];
        state.counters["side_cpu_us"] = sideCpuUsed / static_cast<double>(samples.size());
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
        // The target's ratio, against the floor measured earlier in the same run.
        if (directory == Directory::FourWakeFloor) {
            fourWakeFloorP50 = p50;
        } else if (directory == Directory::Marked && fourWakeFloorP50 > 0) {
            state.counters["vs_four_wake"] = p50 / fourWakeFloorP50;
        }
    }
}

void BM_OpenCloseUnmarked(benchmark::State& state) {
    openClose(state, Directory::Unmarked);
}
void BM_OpenCloseMarkedListenerInactive(benchmark::State& state) {
    openClose(state, Directory::MarkedInactive);
}
void BM_OpenCloseMarked(benchmark::State& state) {
    openClose(state, Directory::Marked);
}
void BM_OpenCloseBareFanotifyFloor(benchmark::State& state) {
    openClose(state, Directory::BareFloor);
}
void BM_OpenCloseFourWakeFloor(benchmark::State& state) {
    openClose(state, Directory::FourWakeFloor);
}
BENCHMARK(BM_OpenCloseUnmarked)->Iterations(20000);
BENCHMARK(BM_OpenCloseBareFanotifyFloor)->Iterations(20000);
BENCHMARK(BM_OpenCloseFourWakeFloor)->Iterations(20000);
BENCHMARK(BM_OpenCloseMarkedListenerInactive)->Iterations(20000);
BENCHMARK(BM_OpenCloseMarked)->Iterations(20000);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    startFloorPeer(); // before any thread: the peer is a forked process
    setup.failure = prepare();
    benchmark::RunSpecifiedBenchmarks();
    finish();
    stopFloorPeer();
    benchmark::Shutdown();
    return 0;
}
