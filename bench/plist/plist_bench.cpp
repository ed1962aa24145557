// Property-list encode and decode through pl::, for a small settings-like dictionary (about 200
// bytes) and a large array of dictionaries (about 190 KB), against floors in the same run:
// libxml2 serialising an XML document it already holds (what writing the same text costs with
// no value to walk) and parsing the same XML text into its tree (what reading it costs before any
// interpretation).
#include "platform/plist/codec.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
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

const pl::Value& value(std::int64_t which) {
    static const pl::Value small = smallDictionary();
    static const pl::Value large = largeArray();
    return which == 0 ? small : large;
}

const std::vector<std::uint8_t>& input(std::int64_t which, pl::Format format) {
    static const std::vector<std::uint8_t> encoded[2][2] = {
        {*pl::encode(value(0), pl::Format::Xml).bytes,
         *pl::encode(value(1), pl::Format::Xml).bytes},
        {*pl::encode(value(0), pl::Format::Binary).bytes,
         *pl::encode(value(1), pl::Format::Binary).bytes},
    };
    return encoded[format == pl::Format::Binary ? 1 : 0][which];
}

void report(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

xmlDocPtr libxmlDocument(const std::vector<std::uint8_t>& bytes) {
    return xmlReadMemory(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
}

template <pl::Format format> void decode(benchmark::State& state) {
    const auto& bytes = input(state.range(0), format);
    for (auto _ : state) {
        pl::DecodeResult result = pl::decode(std::span<const std::uint8_t>(bytes));
        benchmark::DoNotOptimize(result);
    }
    report(state, bytes);
}

template <pl::Format format> void encode(benchmark::State& state) {
    const pl::Value& original = value(state.range(0));
    for (auto _ : state) {
        pl::EncodeResult result = pl::encode(original, format);
        benchmark::DoNotOptimize(result);
    }
    report(state, input(state.range(0), format));
}

// Floor for XML decoding: libxml2's parse of the same text into its tree, nothing interpreted.
void xmlParseFloor(benchmark::State& state) {
    const auto& bytes = input(state.range(0), pl::Format::Xml);
    for (auto _ : state) {
        xmlDocPtr document = libxmlDocument(bytes);
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
    report(state, bytes);
}

// Floor for XML encoding: libxml2 writing out a tree of the same document it built once.
void xmlDumpFloor(benchmark::State& state) {
    const auto& bytes = input(state.range(0), pl::Format::Xml);
    xmlDocPtr document = libxmlDocument(bytes);
    for (auto _ : state) {
        xmlChar* text = nullptr;
        int length = 0;
        xmlDocDumpMemory(document, &text, &length);
        benchmark::DoNotOptimize(text);
        xmlFree(text);
    }
    xmlFreeDoc(document);
    report(state, bytes);
}

// Argument 0: the small dictionary; 1: the large array.
BENCHMARK(decode<pl::Format::Binary>)->Arg(0)->Arg(1);
BENCHMARK(encode<pl::Format::Binary>)->Arg(0)->Arg(1);
BENCHMARK(decode<pl::Format::Xml>)->Arg(0)->Arg(1);
BENCHMARK(xmlParseFloor)->Arg(0)->Arg(1);
BENCHMARK(encode<pl::Format::Xml>)->Arg(0)->Arg(1);
BENCHMARK(xmlDumpFloor)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
