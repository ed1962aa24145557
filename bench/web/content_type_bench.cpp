// Content type detection with the daemon's magic.mime, as the streaming layer asks for it: the
// first 4096 payload bytes of each sample, and of a gzip'd HTML page labelled gzip, beside the
// floor of the compressed case, zlib alone inflating the same 4096 bytes. And a gigabyte of
// zeros gzip'd and labelled gzip, whose guess inflates no more than its 64 KiB bound. Time per
// iteration is time per guess; the counter "inflated" is the bytes zlib gave per guess.
//
//     taskset -c 1 build/bench/bench/web/web_content_type_bench

#include "web/engine/contenttype/magic.h"
#include "web/engine/tests/compressed_samples.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

std::string padded(std::string head) {
    for (std::size_t i = head.size(); i < 4096; ++i) {
        head += static_cast<char>((i * 131) & 0x7F);
    }
    head.resize(4096);
    return head;
}

std::string page() {
    std::string text = "<!DOCTYPE html>\n<html><head><title>News</title></head><body>\n";
    for (int i = 0; text.size() < 60000; ++i) {
        text += "<p class=\"story\">Story " + std::to_string(i) +
                ": the quick brown fox jumps over the lazy dog.</p>\n";
    }
    return text + "</body></html>\n";
}

std::string pe() {
    std::string bytes = "MZ" + std::string(0x3a, '\x90');
    bytes += std::string("\x80\x00\x00\x00", 4);
    bytes.resize(0x80, '\0');
    bytes += std::string("PE\0\0", 4);
    return padded(bytes);
}

struct Sample {
    const char* name;
    const char* encoding;
    std::string bytes;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"flv", nullptr, padded(std::string("FLV\x01\x05\x00\x00\x00\x09", 9))},
        {"mp3_id3", nullptr, padded(std::string("ID3\x03\x00\x00\x00\x00\x0f\x76", 10))},
        {"mp3_sync", nullptr, padded("\xff\xfb\x90\x64")},
        {"pe", nullptr, pe()},
        {"elf", nullptr,
         padded("\x7f"
                "ELF\x02\x01\x01")},
        {"zip", nullptr, padded(std::string("PK\x03\x04\x14\x00", 6))},
        {"pdf", nullptr, padded("%PDF-1.4\n")},
        {"html", nullptr, page().substr(0, 4096)},
        {"text", nullptr, padded("plain words without any keyword ")},
        {"binary", nullptr, padded("\x01\x02\x03\xfe")},
        {"gzip_html", "gzip",
         compressed::deflated(page(), compressed::Wrapper::Gzip).substr(0, 4096)},
    };
    return all;
}

const ZTK::Magic& magic() {
    static const ZTK::Magic detector(TAVREL_WEBD_MAGIC_FILE);
    return detector;
}

void BM_GuessType(benchmark::State& state) {
    const Sample& sample = samples()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(sample.name);
    for (auto _ : state) {
        std::string type = magic().type(sample.encoding, sample.bytes.data(), sample.bytes.size());
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_GuessType)->DenseRange(0, 10);

// The floor of the gzip case: zlib inflating the same 4096 bytes, 1024 bytes at a time.
void BM_ZlibInflateAlone(benchmark::State& state) {
    const std::string& bytes = samples().back().bytes;
    std::size_t inflated = 0;
    for (auto _ : state) {
        z_stream stream{};
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        char out[1024];
        inflated = 0;
        for (;;) {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            const int code = inflate(&stream, Z_NO_FLUSH);
            const std::size_t got = sizeof out - stream.avail_out;
            inflated += got;
            if (got == 0 || code != Z_OK) {
                break;
            }
        }
        inflateEnd(&stream);
        benchmark::DoNotOptimize(inflated);
    }
    state.counters["inflated"] = static_cast<double>(inflated);
}
BENCHMARK(BM_ZlibInflateAlone);

void BM_GzipBomb(benchmark::State& state) {
    static const std::string bomb = compressed::gzipOfZeros(std::uint64_t{1} << 30);
    for (auto _ : state) {
        std::string type = magic().type("gzip", bomb.data(), bomb.size());
        benchmark::DoNotOptimize(type);
    }
    state.SetLabel("1 GiB of zeros, " + std::to_string(bomb.size()) + " bytes gzip'd");
}
BENCHMARK(BM_GzipBomb)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
