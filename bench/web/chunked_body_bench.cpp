// Chunked body framing as the content logic drives it: the body arrives in 5120-byte blocks and
// its unframed size is asked after each one. A body of 1-byte chunks (the costliest framing:
// six raw bytes a body byte) at 1 MiB and 2 MiB, the same 2 MiB as one chunk, and the floor: the
// tests' plain decoder over the same bytes at once. Time per iteration is time per body.
// Also a length body a byte at a time, its size after each byte, at 64 KiB and 128 KiB.
// The counter bytes_held_per_body_byte is the heap the framed body holds when complete (stored
// bytes plus the chunk index) over its unframed length.
//
//     taskset -c 1 build/bench/bench/web/web_chunked_body_bench

#include "web/engine/flow.h"
#include "web/engine/http/body_framing.h"
#include "web/engine/tests/plain_chunk_decoder.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kBlock = 5120;

std::string oneByteChunks(std::size_t bodyBytes) {
    std::string raw;
    raw.reserve(bodyBytes * 6 + 5);
    for (std::size_t i = 0; i < bodyBytes; ++i) {
        raw += "1\r\n";
        raw += static_cast<char>('a' + i % 26);
        raw += "\r\n";
    }
    return raw + "0\r\n\r\n";
}

std::string oneChunk(std::size_t bodyBytes) {
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", bodyBytes);
    return sizeLine + std::string(bodyBytes, 'a') + "\r\n0\r\n\r\n";
}

const std::string& rawFor(const benchmark::State& state) {
    static const std::string oneMiB = oneByteChunks(1 << 20);
    static const std::string twoMiB = oneByteChunks(2 << 20);
    static const std::string whole = oneChunk(2 << 20);
    switch (state.range(0)) {
    case 0:
        return oneMiB;
    case 1:
        return twoMiB;
    default:
        return whole;
    }
}

const char* nameOf(const benchmark::State& state) {
    static const char* kNames[] = {"1 MiB of 1-byte chunks", "2 MiB of 1-byte chunks",
                                   "2 MiB as one chunk"};
    return kNames[state.range(0)];
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

void BM_ChunkEncodingBlocks(benchmark::State& state) {
    const std::string& raw = rawFor(state);
    std::size_t unframed = 0;
    double heldPerByte = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        ZTK::ChunkEncoding body(std::make_unique<ZTK::FlowStore>());
        for (std::size_t at = 0; at < raw.size(); at += kBlock) {
            const std::size_t block = std::min(kBlock, raw.size() - at);
            benchmark::DoNotOptimize(body.input(raw.data() + at, block));
            benchmark::DoNotOptimize(unframed = body.size());
        }
        state.PauseTiming();
        heldPerByte = static_cast<double>(heapInUse() - before) / static_cast<double>(unframed);
        state.ResumeTiming();
    }
    state.SetLabel(nameOf(state));
    state.counters["bytes_held_per_body_byte"] = heldPerByte;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unframed));
}

void BM_PlainDecoderFloor(benchmark::State& state) {
    const std::string& raw = rawFor(state);
    std::size_t unframed = 0;
    for (auto _ : state) {
        const plainchunk::Decoded decoded = plainchunk::decode(raw);
        benchmark::DoNotOptimize(unframed = decoded.size);
    }
    state.SetLabel(nameOf(state));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unframed));
}

// A Content-Length body arriving a byte at a time (a server trickling one byte a segment), its
// size asked after each byte: 64 KiB and 128 KiB, which must take about twice as long.
void BM_LengthBodyByteInputs(benchmark::State& state) {
    const std::size_t length = static_cast<std::size_t>(state.range(0)) << 10;
    const std::string raw(length, 'a');
    for (auto _ : state) {
        ZTK::LengthEncoding body(std::make_unique<ZTK::FlowStore>(), length);
        for (std::size_t at = 0; at < raw.size(); ++at) {
            benchmark::DoNotOptimize(body.input(raw.data() + at, 1));
            benchmark::DoNotOptimize(body.size());
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " KiB a byte at a time");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

BENCHMARK(BM_ChunkEncodingBlocks)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDecoderFloor)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LengthBodyByteInputs)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
