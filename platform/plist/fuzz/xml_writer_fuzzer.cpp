// Builds values from arbitrary bytes, writes them as XML and reads them back: whatever the
// writer accepts must decode to an equal value (dates to their whole second), and whatever it
// refuses must be refused with an error, never written wrongly.
#include "platform/plist/codec.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

namespace {

// Strings are arbitrary bytes half of the time (mostly refused as bad UTF-8), otherwise UTF-8
// built from code points, which reaches the escaping and the characters XML cannot carry.
std::string makeString(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeRandomLengthString(64);
    }
    std::string text;
    for (std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 16); count > 0; --count) {
        auto c = input.ConsumeIntegralInRange<std::uint32_t>(0, 0x10FFFF);
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = '&';
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | c >> 6);
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | c >> 12);
            text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | c >> 18);
            text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

pl::Value makeValue(FuzzedDataProvider& input, int depth) {
    switch (input.ConsumeIntegralInRange(0, depth > 0 ? 9 : 7)) {
    case 0:
        return pl::Value(input.ConsumeBool());
    case 1:
        return pl::Value(input.ConsumeIntegral<std::int64_t>());
    case 2:
        return pl::Value(input.ConsumeIntegral<std::uint64_t>());
    case 3:
        return pl::Value(input.ConsumeFloatingPoint<double>());
    case 4:
        return pl::Value(makeString(input));
    case 5: {
        const std::string bytes = input.ConsumeRandomLengthString(200);
        return pl::Value(pl::Data(bytes.begin(), bytes.end()));
    }
    case 6:
        return pl::Value(pl::Date{input.ConsumeFloatingPoint<double>()});
    case 7:
        return pl::Value(pl::Date{input.ConsumeFloatingPointInRange(-7e10, 3e11)});
    case 8: {
        pl::Array array;
        for (auto count = input.ConsumeIntegralInRange(0, 5); count > 0; --count) {
            array.push_back(makeValue(input, depth - 1));
        }
        return pl::Value(std::move(array));
    }
    default: {
        pl::Dictionary dictionary;
        for (auto count = input.ConsumeIntegralInRange(0, 5); count > 0; --count) {
            dictionary[makeString(input)] = makeValue(input, depth - 1);
        }
        return pl::Value(std::move(dictionary));
    }
    }
}

// What XML keeps of a value: dates to the whole second, NaN as a NaN (which equals nothing, so
// it becomes a marker string on both sides).
pl::Value asXmlKeepsIt(const pl::Value& value) {
    if (auto date = value.ifDate()) {
        return pl::Value(pl::Date{std::floor(date->secondsSinceReferenceDate)});
    }
    if (auto real = value.ifReal(); real && std::isnan(*real)) {
        return pl::Value("NaN marker");
    }
    if (auto array = value.ifArray()) {
        pl::Array copy;
        for (const pl::Value& item : *array) {
            copy.push_back(asXmlKeepsIt(item));
        }
        return pl::Value(std::move(copy));
    }
    if (auto dictionary = value.ifDictionary()) {
        pl::Dictionary copy;
        for (const auto& [key, item] : *dictionary) {
            copy[key] = asXmlKeepsIt(item);
        }
        return pl::Value(std::move(copy));
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const pl::Value value = makeValue(input, 4);
    const pl::EncodeResult encoded = pl::encode(value, pl::Format::Xml);
    if (!encoded) {
        if (encoded.error.empty()) {
            std::abort();
        }
        return 0;
    }
    const pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(*encoded.bytes));
    if (!decoded || asXmlKeepsIt(*decoded.value) != asXmlKeepsIt(value)) {
        std::abort();
    }
    return 0;
}
