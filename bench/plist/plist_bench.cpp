// Binary property-list decode and encode through pl:: against libplist called directly on the
// same bytes, for a small settings-like dictionary (about 200 bytes) and a large array of
// dictionaries (about 190 KB).
#include "platform/plist/codec.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace {

pl::Value smallDictionary() {
    pl::Value value;
    value["Name"] = "Tavrel Anti-Virus";
    value["Version"] = 8;
    value["Enabled"] = true;
    value["Interval"] = 3600;
    value["Ratio"] = 0.5;
    value["Updated"] = pl::Date{630732345.0};
    value["Path"] = "/Library/Application Support/Tavrel";
    value["Tags"] = pl::Array{"scan", "update", "quarantine"};
    return value;
}

pl::Value largeArray() {
    pl::Array items;
    for (int i = 0; i < 2200; ++i) {
        pl::Value item;
        item["Path"] = "/Users/someone/Documents/file-" + std::to_string(i) + ".txt";
        item["Size"] = i * 1021;
        item["Infected"] = i % 17 == 0;
        item["Scanned"] = pl::Date{630732345.0 + i};
        items.push_back(std::move(item));
    }
    return pl::Value(std::move(items));
}

const std::vector<std::uint8_t>& input(std::int64_t which) {
    static const std::vector<std::uint8_t> small =
        *pl::encode(smallDictionary(), pl::Format::Binary).bytes;
    static const std::vector<std::uint8_t> large =
        *pl::encode(largeArray(), pl::Format::Binary).bytes;
    return which == 0 ? small : large;
}

plist_t libplistFromBinary(const std::vector<std::uint8_t>& bytes) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &root);
    return root;
}

void libplistToBinary(plist_t root) {
    char* output = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &output, &length);
    benchmark::DoNotOptimize(output);
    plist_to_bin_free(output);
}

void report(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void decodeWrapper(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    for (auto _ : state) {
        pl::DecodeResult result = pl::decode(std::span<const std::uint8_t>(bytes));
        benchmark::DoNotOptimize(result);
    }
    report(state, bytes);
}

void decodeLibplist(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    for (auto _ : state) {
        plist_t root = libplistFromBinary(bytes);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    report(state, bytes);
}

void encodeWrapper(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    const pl::Value value = *pl::decode(std::span<const std::uint8_t>(bytes)).value;
    for (auto _ : state) {
        pl::EncodeResult result = pl::encode(value, pl::Format::Binary);
        benchmark::DoNotOptimize(result);
    }
    report(state, bytes);
}

// plist_to_bin alone, on a tree built once.
void encodeLibplist(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    plist_t root = libplistFromBinary(bytes);
    for (auto _ : state) {
        libplistToBinary(root);
    }
    plist_free(root);
    report(state, bytes);
}

// What a program using libplist directly pays to encode its own data: a fresh node tree (a copy
// of the decoded one, same shape and allocations), plist_to_bin, and freeing both.
void encodeLibplistFreshTree(benchmark::State& state) {
    const auto& bytes = input(state.range(0));
    plist_t root = libplistFromBinary(bytes);
    for (auto _ : state) {
        plist_t tree = plist_copy(root);
        libplistToBinary(tree);
        plist_free(tree);
    }
    plist_free(root);
    report(state, bytes);
}

// Argument 0: the small dictionary; 1: the large array.
BENCHMARK(decodeWrapper)->Arg(0)->Arg(1);
BENCHMARK(decodeLibplist)->Arg(0)->Arg(1);
BENCHMARK(encodeWrapper)->Arg(0)->Arg(1);
BENCHMARK(encodeLibplist)->Arg(0)->Arg(1);
BENCHMARK(encodeLibplistFreshTree)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
