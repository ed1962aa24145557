// A two-way distributed call ("echo:" of a short string, and of a 1 MB data argument) against a
// raw AF_UNIX request/reply of the same bytes, in the same run. Both servers run on a thread of
// this process; the distributed one on a run loop, as a daemon does. Besides the mean, each
// benchmark reports the median (p50) and 90th percentile (p90) round trip in microseconds. And the
// coding of one call as the web proxy sends its scans (a 1 KiB page), each way, against copying
// the frame's bytes. And a busy client's batch of 200 calls with dictionary answers, against the
// same frames echoed over a raw socket: processor time per call, the client's.
#include "bench/support/latency.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/server.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace tavrel::ipc;

const char* const kPayload = "com.tavrel.component.gui";

class Echo final : public DistantObject {
  public:
    Argument invoke(const std::string&, Arguments arguments, const CallContext&) override {
        return std::move(arguments.at(0));
    }
};

template <typename Call> void measure(benchmark::State& state, Call call) {
    bench::measureLatency(state, [&] {
        call();
        return true;
    });
}

// A megabyte of bytes that do not compress or repeat, as a scanned buffer would be.
pl::Data largePayload() {
    pl::Data bytes(1 << 20);
    std::uint32_t state = 2463534242u;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// The bytes of the call the distributed benchmark makes, so both move the same amount.
std::vector<std::uint8_t> callBytes(pl::Value argument) {
    Message call;
    call.kind = MessageKind::Call;
    call.sequence = 1;
    call.selector = "echo:";
    call.arguments = {encodeOperand(Operand::byCopy(std::move(argument)))};
    return encodeFrame(encodeMessage(call)).value();
}

bool readExactly(int socket, std::uint8_t* bytes, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t now = recv(socket, bytes + got, length - got, 0);
        if (now <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(now);
    }
    return true;
}

bool writeAll(int socket, const std::uint8_t* bytes, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t now = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (now <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

// Reads a length-prefixed frame and writes the same bytes back, until the peer closes.
void rawEchoServer(int socket) {
    std::vector<std::uint8_t> frame;
    for (;;) {
        std::uint8_t header[kFrameHeaderSize];
        if (!readExactly(socket, header, sizeof header)) {
            return;
        }
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | std::size_t{header[3]};
        frame.resize(kFrameHeaderSize + length);
        std::copy(header, header + kFrameHeaderSize, frame.begin());
        if (!readExactly(socket, frame.data() + kFrameHeaderSize, length) ||
            !writeAll(socket, frame.data(), frame.size())) {
            return;
        }
    }
}

void rawRequestReply(benchmark::State& state, const std::vector<std::uint8_t>& request) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server(rawEchoServer, ends[1]);
    std::vector<std::uint8_t> reply(request.size());
    measure(state, [&] {
        if (!writeAll(ends[0], request.data(), request.size()) ||
            !readExactly(ends[0], reply.data(), reply.size())) {
            state.SkipWithError("raw echo failed");
        }
    });
    shutdown(ends[0], SHUT_RDWR);
    server.join();
    close(ends[0]);
    close(ends[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size() * 2));
}

void BM_RawUnixRequestReply(benchmark::State& state) {
    rawRequestReply(state, callBytes(kPayload));
}
BENCHMARK(BM_RawUnixRequestReply)->UseRealTime();

void BM_RawUnixRequestReply1MB(benchmark::State& state) {
    rawRequestReply(state, callBytes(largePayload()));
}
BENCHMARK(BM_RawUnixRequestReply1MB)->UseRealTime();

// The web proxy's scan of a 1 KiB page, as its call carries it: the request's properties by copy.
pl::Value scanRequestArgument() {
    pl::Dictionary request;
    request.emplace("fileHandle", std::int64_t{0});
    request.emplace("fileName", "http://scan.bench/small");
    request.emplace("scanID", "0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0");
    request.emplace("scanType", std::int64_t{3});
    request.emplace("networkBuffer", pl::Data(1024, 'x'));
    return request;
}

Message scanCall() {
    Message call;
    call.kind = MessageKind::Call;
    call.sequence = 4711;
    call.target = 0;
    call.selector = "scanForResults:";
    call.arguments = {encodeOperand(Operand::byCopy(scanRequestArgument()))};
    return call;
}

// Coding one call, from the message to its frame and back, against copying the frame's bytes.
void BM_EncodeScanCall(benchmark::State& state) {
    const Message call = scanCall();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeFrame(encodeMessage(call)));
    }
}
BENCHMARK(BM_EncodeScanCall);

void BM_DecodeScanCall(benchmark::State& state) {
    const std::vector<std::uint8_t> frame = encodeFrame(encodeMessage(scanCall())).value();
    FrameDecoder decoder;
    for (auto _ : state) {
        decoder.feed(frame);
        pl::Value value;
        if (decoder.next(&value) != FrameDecoder::Status::Frame) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(decodeMessage(std::move(value)));
    }
}
BENCHMARK(BM_DecodeScanCall);

void BM_CopyScanCallFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> frame = encodeFrame(encodeMessage(scanCall())).value();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(frame.begin(), frame.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyScanCallFrame);

// An Echo served under `name` by a run loop on a thread of its own, as a daemon serves it, until
// this goes. (The benchmarks build without the tests' own server thread.)
class EchoServerThread {
  public:
    explicit EchoServerThread(const std::string& name) {
        std::promise<RunLoopRef> started;
        std::future<RunLoopRef> loopReady = started.get_future();
        thread_ = std::thread([&name, &started] {
            RunLoop loop;
            std::unique_ptr<Server> server =
                Server::registerName(loop, name, std::make_shared<Echo>());
            started.set_value(loop.ref());
            if (server != nullptr) {
                loop.run();
            }
        });
        loop_ = loopReady.get();
    }
    ~EchoServerThread() {
        loop_.stop();
        thread_.join();
    }
    EchoServerThread(const EchoServerThread&) = delete;
    EchoServerThread& operator=(const EchoServerThread&) = delete;

  private:
    std::thread thread_;
    RunLoopRef loop_;
};

void distributedRoundTrip(benchmark::State& state, const pl::Value& argument) {
    tavrel::testing::ScopedRoot root;
    const std::string name = "com.tavrel.Bench";
    const EchoServerThread server(name);
    std::shared_ptr<Connection> connection = Connection::connectWithRegisteredName(name);
    if (connection == nullptr) {
        state.SkipWithError("cannot connect");
    } else {
        std::shared_ptr<Proxy> proxy = connection->rootProxy();
        measure(state, [&] { benchmark::DoNotOptimize(proxy->send("echo:", {argument})); });
    }
    connection.reset();
}

void BM_DistributedCallRoundTrip(benchmark::State& state) {
    distributedRoundTrip(state, kPayload);
}
BENCHMARK(BM_DistributedCallRoundTrip)->UseRealTime();

// The argument is copied into each call, as a caller holding its buffer would.
void BM_DistributedCallRoundTrip1MB(benchmark::State& state) {
    distributedRoundTrip(state, largePayload());
}
BENCHMARK(BM_DistributedCallRoundTrip1MB)->UseRealTime();

// A dozen texts, about the size of a lookup's answer.
pl::Value lookupAnswer() {
    pl::Value answer;
    for (const char* key :
         {"address", "category", "message", "queryType", "resultString", "returnCode", "riskLevel",
          "ruleUriId", "threatName", "ttl", "jobIdentifier", "source"}) {
        answer[key] = std::string(key) + " of a lookup answered from the daemon's memory";
    }
    return answer;
}

// A busy client's road, as the web proxy's lookups take it: 200 calls sent without waiting from
// a run loop on a batching connection, each answered with a dictionary of a dozen texts, the
// replies read and completed by the loop. Its processor time per call (the benchmark's CPU
// column, the client thread's own) is what the client pays for each call and its answer.
void BM_BatchedCallsWithDictionaryAnswers(benchmark::State& state) {
    constexpr int kCalls = 200;
    const pl::Value answer = lookupAnswer();
    tavrel::testing::ScopedRoot root;
    const std::string name = "com.tavrel.BatchBench";
    const EchoServerThread server(name);
    {
        RunLoop loop;
        std::shared_ptr<Connection> connection = Connection::connectWithRegisteredName(name);
        if (connection == nullptr) {
            state.SkipWithError("cannot connect");
        } else {
            connection->scheduleOn(loop);
            connection->setBatchesCallsSentWithoutWaiting(true);
            std::shared_ptr<Proxy> proxy = connection->rootProxy();
            for (auto _ : state) {
                int answered = 0;
                for (int call = 0; call < kCalls; ++call) {
                    proxy->sendAsync("echo:", {answer}, [&answered](CallOutcome outcome) {
                        answered += outcome.succeeded() ? 1 : 0;
                        benchmark::DoNotOptimize(outcome);
                    });
                }
                if (!loop.runUntil([&] { return answered == kCalls; }, std::chrono::seconds(20))) {
                    state.SkipWithError("the answers did not come");
                    break;
                }
            }
            state.SetItemsProcessed(state.iterations() * kCalls);
        }
        connection.reset();
    }
}
BENCHMARK(BM_BatchedCallsWithDictionaryAnswers);

// Its floor: the same 200 call frames written in one write to a raw socket, each echoed back
// by a thread as it comes, and read back; the processor time per call is the client's.
void BM_RawBatchedRequestReply(benchmark::State& state) {
    constexpr int kCalls = 200;
    const std::vector<std::uint8_t> frame = callBytes(lookupAnswer());
    std::vector<std::uint8_t> batch;
    for (int call = 0; call < kCalls; ++call) {
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    rawRequestReply(state, batch);
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_RawBatchedRequestReply);

// What one short call and its reply cost to code, without any I/O: the call encoded into a
// frame, taken out of a decoder and read as a message, the same for the reply. Both sides of a
// round trip pay half of it each.
void BM_CallAndReplyCoding(benchmark::State& state) {
    const pl::Data token(16, 0x5a);
    FrameDecoder decoder;
    for (auto _ : state) {
        Message call;
        call.kind = MessageKind::Call;
        call.sequence = 7;
        call.selector = "echo:";
        call.arguments = {encodeOperand(Operand::byCopy(pl::Value(kPayload)))};
        call.token = token;
        Message reply;
        reply.kind = MessageKind::Reply;
        reply.sequence = 7;
        reply.result = encodeOperand(Operand::byCopy(pl::Value(kPayload)));
        reply.token = token;
        for (Message* message : {&call, &reply}) {
            const std::vector<std::uint8_t> frame = encodeFrame(encodeMessage(*message)).value();
            decoder.feed(frame);
            pl::Value value;
            decoder.next(&value);
            benchmark::DoNotOptimize(decodeMessage(std::move(value)));
        }
    }
}
BENCHMARK(BM_CallAndReplyCoding);

} // namespace

BENCHMARK_MAIN();
