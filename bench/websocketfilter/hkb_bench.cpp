// The cost of a user-client call to the web extension's host: selector 1
// (setRedirectPortNumber) from the counterpart, a 32-byte request and a 12-byte reply, against
// its floor, the same request and reply on a raw sequenced-packet socket pair whose other end
// is a forked process that answers at once, in the same run. Each reports p50, p90 and p99 in
// microseconds. Needs root (only root becomes the counterpart).
//
//     sudo build/X/bench/websocketfilter/hkb_bench
#include "bench/support/latency.h"
#include "platform/kernel/client/iokit_client.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;

constexpr std::string_view kService = "com_tavrel_tervola_nke_ZTKNetsift";
constexpr std::size_t kRequestSize = 24 + 8; // header and one scalar
constexpr std::size_t kReplySize = 12;

struct Setup {
    std::unique_ptr<testing::ScopedRoot> root;
    std::unique_ptr<testing::ChildProcess> host;
    kernel::client::ServiceConnection counterpart;
    std::string failure;
};

Setup setup;

std::string prepare() {
    if (::geteuid() != 0) {
        return "needs root: only root becomes the counterpart";
    }
    setup.root = std::make_unique<testing::ScopedRoot>();
    // In a network namespace of its own, so that its nft table never touches the machine.
    setup.host = testing::ChildProcess::start(
        {"/usr/bin/unshare", "-n", TAVREL_HKB_HOST, "--ready-fd", "1"});
    if (!setup.host || !setup.host->waitForLine("ready", 10s)) {
        return "the host did not start";
    }
    if (const int error = kernel::client::openService(kService, setup.counterpart)) {
        return std::string("cannot open the service: ") + std::strerror(error);
    }
    kernel::client::MethodCall registration;
    registration.selector = 3;
    registration.scalarInput = {4, 0};
    if (setup.counterpart.callMethod(registration).result != kernel::kIOReturnSuccess) {
        return "cannot become the counterpart";
    }
    return "";
}

void BM_Selector1RoundTrip(benchmark::State& state) {
    if (!setup.failure.empty()) {
        state.SkipWithError(setup.failure.c_str());
        return;
    }
    kernel::client::MethodCall call;
    call.selector = 1;
    call.scalarInput = {8080};
    bench::measureLatency(state, [&] {
        return setup.counterpart.callMethod(call).result == kernel::kIOReturnSuccess;
    });
}

void BM_RawSequencedPacketRoundTrip(benchmark::State& state) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd near(ends[0]);
    UniqueFd far(ends[1]);
    // The answering end is another process, as the host is.
    const pid_t answering = ::fork();
    if (answering == 0) {
        near.reset();
        std::byte request[kRequestSize * 2];
        const std::byte reply[kReplySize] = {};
        while (::recv(far.get(), request, sizeof request, 0) > 0) {
            if (::send(far.get(), reply, sizeof reply, MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        ::_exit(0);
    }
    far.reset();
    const std::byte request[kRequestSize] = {};
    std::byte reply[kReplySize * 2];
    bench::measureLatency(state, [&] {
        return ::send(near.get(), request, sizeof request, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof request) &&
               ::recv(near.get(), reply, sizeof reply, 0) == static_cast<ssize_t>(kReplySize);
    });
    near.reset();
    ::waitpid(answering, nullptr, 0);
}

BENCHMARK(BM_Selector1RoundTrip)->UseRealTime();
BENCHMARK(BM_RawSequencedPacketRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    setup.failure = prepare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.counterpart.close();
    setup.host.reset();
    return 0;
}
