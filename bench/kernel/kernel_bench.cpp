// The cost fanotify interception adds to an open: open()+close() of a small file in a directory
// marked by the on-access host, with a daemon thread that allows every file at once, against the
// same loop in an unmarked directory of the same file system, in the same run. Each benchmark
// reports its per-open p50 and p99 in microseconds. A third run in the marked directory with the
// extension's listener inactive shows what interception costs before the extension is asked. Needs
// root and fanotify permission events.
//
//     sudo build/X/bench/kernel/kernel_bench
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
#include <memory>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;

struct Setup {
    std::unique_ptr<testing::ScopedRoot> root;
    std::unique_ptr<testing::ScopedTempDir> marked;
    std::unique_ptr<testing::ScopedTempDir> unmarked;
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

// Allows every scan request at once, without reading the file.
void answerAll(int fd) {
    std::vector<std::byte> message(kvq::KVQ_MESSAGE_AREA_SIZE);
    std::byte complete[kvq::KVQ_MESSAGE_MIN_SIZE] = {};
    kvq::kext_file_request_header header{};
    header.request = kvq::KVQ_KCTL_REQ_COMPLETE;
    std::memcpy(complete, &header, sizeof header);
    complete[kvq::KVQ_MESSAGE_HEADER_SIZE] = std::byte{kvq::KVQ_RESULT_ALLOW};
    while (!setup.stopping) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) {
            continue;
        }
        if (::recv(fd, message.data(), message.size(), 0) <= 0 ||
            ::send(fd, complete, sizeof complete, MSG_NOSIGNAL) < 0) {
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
    for (const auto* dir : {setup.marked.get(), setup.unmarked.get()}) {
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

enum class Directory { Unmarked, MarkedInactive, Marked };

void openClose(benchmark::State& state, Directory directory) {
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    const bool marked = directory != Directory::Unmarked;
    // Inactive: intercepted and handed to the accessing threads, but no listener to ask.
    const int activation =
        command(directory == Directory::Marked ? kvq::KVQ_CMD_ACTIVATE : kvq::KVQ_CMD_DEACTIVATE);
    if (activation != 0 && activation != EPERM) { // EPERM: already in that state
        state.SkipWithError("cannot switch the listener");
        return;
    }
    const std::string path = (marked ? *setup.marked : *setup.unmarked) / "small";
    std::vector<double> samples;
    samples.reserve(1 << 16);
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
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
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
BENCHMARK(BM_OpenCloseUnmarked)->Iterations(20000);
BENCHMARK(BM_OpenCloseMarkedListenerInactive)->Iterations(20000);
BENCHMARK(BM_OpenCloseMarked)->Iterations(20000);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setup.failure = prepare();
    benchmark::RunSpecifiedBenchmarks();
    finish();
    benchmark::Shutdown();
    return 0;
}
