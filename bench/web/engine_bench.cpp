// The web engine in process, driven through its owner's interface as the stream pump drives it
// (taking no more than the engine reports available), with the HTTP chain of an ordinary connection
// and lookup callbacks registered:
// - KeepAliveExchange: one engine carries a 600-byte GET and a 200 response with a 1 KiB body
//   after another on one connection; time per iteration is time per exchange (the figure to
//   compare with the end-to-end latency of a request).
// - LargeBody: a 100 MiB response body in 5120-byte blocks through a fresh engine; bytes/s.
// Each against its floor: the same bytes copied by two memcpys (into a buffer and out of it).
// - SlowRequestLine: a request line of range(0) bytes arriving one byte an input, as the first
//   request (waiting in the engine's cache) and as the second (waiting in the handler's); until
//   its end the bytes so far are read again at every input, so time grows with the square.
//
//     taskset -c 1 build/bench/bench/web/web_engine_bench     # pinned
//     build/bench/bench/web/web_engine_bench                  # unpinned

#include "web/engine/engine.h"
#include "web/engine/tests/lookups_only_owner.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 5120;
constexpr std::size_t kLargeBody = 100u * 1024 * 1024;

std::string request600() {
    std::string head = "GET /articles/index.html HTTP/1.1\r\nHost: www.example.com\r\n"
                       "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                       "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-GB,en\r\n"
                       "Cookie: session=";
    const std::string tail = "\r\n\r\n";
    head.append(600 - head.size() - tail.size(), 'c');
    return head + tail;
}

std::string response(std::size_t bodyBytes) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(bodyBytes) + "\r\n\r\n";
}

std::unique_ptr<ZTK::Engine> newEngine() {
    // No lookup is started, so that the chain is an ordinary one and nothing waits.
    static enginetest::LookupsOnlyOwner owner(false);
    std::unique_ptr<ZTK::Engine> engine = ZTK::newWebEngine();
    engine->setCallbacks(owner, enginetest::LookupsOnlyOwner::kRequests, 0);
    engine->setAddress("192.0.2.7");
    return engine;
}

// Everything the engine reports available on one side, into sink; returns the count.
std::size_t drain(ZTK::EngineSide& side, std::vector<char>& sink) {
    std::size_t total = 0;
    while (const std::size_t count = side.bytesAvailable()) {
        if (sink.size() < count) {
            sink.resize(count);
        }
        total += side.output(sink.data(), count);
    }
    return total;
}

void KeepAliveExchange(benchmark::State& state) {
    const std::string request = request600();
    const std::string answer = response(1024) + std::string(1024, 'b');
    std::unique_ptr<ZTK::Engine> engine = newEngine();
    std::vector<char> sink(8192);
    for (auto _ : state) {
        engine->client().input(request.data(), request.size());
        const std::size_t sent = drain(engine->server(), sink);
        engine->server().input(answer.data(), answer.size());
        const std::size_t received = drain(engine->client(), sink);
        if (sent != request.size() || received != answer.size()) {
            state.SkipWithError("bytes lost");
            break;
        }
    }
    engine.reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeepAliveExchange)->Iterations(10000)->Repetitions(5)->ReportAggregatesOnly();

void KeepAliveExchangeFloor(benchmark::State& state) {
    const std::string request = request600();
    const std::string answer = response(1024) + std::string(1024, 'b');
    std::vector<char> middle(8192);
    std::vector<char> sink(8192);
    for (auto _ : state) {
        std::memcpy(middle.data(), request.data(), request.size());
        std::memcpy(sink.data(), middle.data(), request.size());
        std::memcpy(middle.data(), answer.data(), answer.size());
        std::memcpy(sink.data(), middle.data(), answer.size());
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeepAliveExchangeFloor)->Iterations(10000)->Repetitions(5)->ReportAggregatesOnly();

void LargeBody(benchmark::State& state) {
    const std::string request = request600();
    const std::string head = response(kLargeBody);
    const std::string block(kBlock, 'd');
    std::vector<char> sink(2 * kBlock);
    for (auto _ : state) {
        std::unique_ptr<ZTK::Engine> engine = newEngine();
        engine->client().input(request.data(), request.size());
        drain(engine->server(), sink);
        engine->server().input(head.data(), head.size());
        std::size_t received = drain(engine->client(), sink);
        for (std::size_t sent = 0; sent < kLargeBody; sent += kBlock) {
            engine->server().input(block.data(), block.size());
            received += drain(engine->client(), sink);
        }
        engine.reset();
        if (received != head.size() + kLargeBody) {
            state.SkipWithError("bytes lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(LargeBody)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

void LargeBodyFloor(benchmark::State& state) {
    const std::string block(kBlock, 'd');
    std::vector<char> middle(kBlock);
    std::vector<char> sink(kBlock);
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kLargeBody; sent += kBlock) {
            std::memcpy(middle.data(), block.data(), kBlock);
            std::memcpy(sink.data(), middle.data(), kBlock);
            benchmark::DoNotOptimize(sink.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(LargeBodyFloor)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

enum class Which { First, Second };

void slowRequestLine(benchmark::State& state, Which which) {
    const std::string line =
        "GET /" + std::string(static_cast<std::size_t>(state.range(0)), 'a') + " HTTP/1.1\r\n\r\n";
    const std::string first = "GET / HTTP/1.1\r\n\r\n";
    const std::string answer = response(0);
    std::vector<char> sink(kBlock);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ZTK::Engine> engine = newEngine();
        if (which == Which::Second) {
            engine->client().input(first.data(), first.size());
            drain(engine->server(), sink);
            engine->server().input(answer.data(), answer.size());
            drain(engine->client(), sink);
        }
        state.ResumeTiming();
        for (const char byte : line) {
            engine->client().input(&byte, 1);
        }
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
}

void SlowFirstRequestLine(benchmark::State& state) {
    slowRequestLine(state, Which::First);
}
BENCHMARK(SlowFirstRequestLine)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

void SlowSecondRequestLine(benchmark::State& state) {
    slowRequestLine(state, Which::Second);
}
BENCHMARK(SlowSecondRequestLine)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
