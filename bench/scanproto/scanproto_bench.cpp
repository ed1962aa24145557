// The scan protocol's framed connection: a 200-byte message there and back between two
// connections on one run loop, against the floor of writing and reading the same frame bytes
// on a raw socket pair; and how many "ScanProgress" messages a connection carries per second.
#include "clients/scanserver/ipc_connection.h"
#include "platform/ipc/frame.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tavrel::RunLoop;
using tavrel::UniqueFd;
using tavrel::scanclient::IPCConnection;
using tavrel::scanclient::IPCConnectionDelegate;

class Counter : public IPCConnectionDelegate {
  public:
    void connectionTerminated(IPCConnection&) override {}
    void connectionDidReceiveMessage(IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        ++received;
        if (echo) {
            connection.sendMessage(message);
        }
    }
    std::size_t received = 0;
    bool echo = false;
};

// A message whose frame payload is 200 bytes.
pl::Dictionary messageOf200Bytes() {
    pl::Dictionary message{
        {"MessageType", "ScanProgress"}, {"ScanIdentifier", "BENCH"}, {"Pad", ""}};
    for (std::size_t pad = 0; pad < 400; ++pad) {
        message["Pad"] = std::string(pad, 'x');
        const auto frame = tavrel::ipc::encodeFrame(pl::Value(message));
        if (frame->size() - tavrel::ipc::kFrameHeaderSize >= 200) {
            break;
        }
    }
    return message;
}

struct ConnectedPair {
    ConnectedPair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        left = IPCConnection::create(UniqueFd(fds[0]), &leftCounter);
        right = IPCConnection::create(UniqueFd(fds[1]), &rightCounter);
    }
    ~ConnectedPair() {
        left->setDelegate(nullptr);
        right->setDelegate(nullptr);
    }
    RunLoop loop;
    Counter leftCounter;
    Counter rightCounter;
    std::shared_ptr<IPCConnection> left;
    std::shared_ptr<IPCConnection> right;
};

void BM_FramedRoundTrip200(benchmark::State& state) {
    ConnectedPair pair;
    pair.rightCounter.echo = true;
    const pl::Dictionary message = messageOf200Bytes();
    for (auto _ : state) {
        const std::size_t expected = pair.leftCounter.received + 1;
        pair.left->sendMessage(message);
        pair.loop.runUntil([&] { return pair.leftCounter.received >= expected; },
                           std::chrono::seconds(5));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramedRoundTrip200)->UseRealTime();

// The floor: the same frame bytes written and read there and back on a raw socket pair.
void BM_RawSocketPairRoundTrip200(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const auto frame = *tavrel::ipc::encodeFrame(pl::Value(messageOf200Bytes()));
    std::vector<std::uint8_t> buffer(frame.size());
    const auto across = [&](int from, int to) {
        benchmark::DoNotOptimize(::write(from, frame.data(), frame.size()));
        std::size_t got = 0;
        while (got < frame.size()) {
            got += static_cast<std::size_t>(::read(to, buffer.data() + got, buffer.size() - got));
        }
    };
    for (auto _ : state) {
        across(fds[0], fds[1]);
        across(fds[1], fds[0]);
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_RawSocketPairRoundTrip200)->UseRealTime();

// "ScanProgress" messages as a worker sends them, through to the receiving delegate.
void BM_ScanProgressMessages(benchmark::State& state) {
    ConnectedPair pair;
    constexpr std::size_t kBatch = 1000;
    std::int64_t scanned = 0;
    for (auto _ : state) {
        const std::size_t expected = pair.rightCounter.received + kBatch;
        for (std::size_t i = 0; i < kBatch; ++i) {
            pair.left->sendMessage(pl::Dictionary{{"MessageType", "ScanProgress"},
                                                  {"ScanIdentifier", "BENCH"},
                                                  {"FilesScanned", ++scanned},
                                                  {"LargeFileName", ""},
                                                  {"FilesRemaining", 100000 - scanned}});
        }
        pair.loop.runUntil([&] { return pair.rightCounter.received >= expected; },
                           std::chrono::seconds(5));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScanProgressMessages)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
