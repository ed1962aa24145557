// Our binary writer against both readers: our own decoder and libplist's plist_from_bin (read
// back by re-encoding libplist's tree), byte for byte against libplist for single objects, and
// the widths of references and offsets at their boundaries.
#include "platform/plist/codec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <random>
#include <string>
#include <vector>

namespace pl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

Bytes encodeBinary(const Value& value) {
    EncodeResult encoded = encode(value, Format::Binary);
    EXPECT_TRUE(encoded) << encoded.error;
    return encoded ? *encoded.bytes : Bytes{};
}

std::optional<Value> decodeOurs(const Bytes& bytes) {
    DecodeResult decoded = decode(std::span<const std::uint8_t>(bytes));
    EXPECT_TRUE(decoded) << decoded.error;
    return decoded.value;
}

Bytes libplistToBinary(plist_t root) {
    char* output = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &output, &length);
    if (output == nullptr) {
        return {};
    }
    Bytes bytes(output, output + length);
    plist_to_bin_free(output);
    return bytes;
}

// What libplist reads from `bytes`, written again by libplist and read by our decoder.
std::optional<Value> throughLibplist(const Bytes& bytes) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) {
        ADD_FAILURE() << "libplist refused our binary property list";
        return std::nullopt;
    }
    Node tree(root);
    return decodeOurs(libplistToBinary(tree.get()));
}

// libplist's own binary for a value, through its XML reader.
Bytes libplistBinary(const Value& value) {
    EncodeResult xml = encode(value, Format::Xml);
    EXPECT_TRUE(xml) << xml.error;
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(xml.bytes->data()),
                   static_cast<std::uint32_t>(xml.bytes->size()), &root);
    EXPECT_NE(root, nullptr);
    Node tree(root);
    return root != nullptr ? libplistToBinary(root) : Bytes{};
}

void expectBothReadBack(const Value& value, const std::string& name) {
    const Bytes bytes = encodeBinary(value);
    EXPECT_EQ(decodeOurs(bytes), value) << name;
    EXPECT_EQ(throughLibplist(bytes), value) << name;
}

struct Trailer {
    unsigned offsetWidth = 0;
    unsigned referenceWidth = 0;
    std::uint64_t objectCount = 0;
    std::uint64_t topObject = 0;
    std::uint64_t offsetTable = 0;
};

std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The trailer, after checking the parts of it a reader does not look at.
Trailer readTrailer(const Bytes& bytes) {
    Trailer trailer;
    if (bytes.size() < 8 + 32) {
        ADD_FAILURE() << "too short";
        return trailer;
    }
    const std::uint8_t* end = bytes.data() + bytes.size() - 32;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(end[i], 0) << "unused trailer byte " << i;
    }
    trailer.offsetWidth = end[6];
    trailer.referenceWidth = end[7];
    trailer.objectCount = bigEndian(end + 8, 8);
    trailer.topObject = bigEndian(end + 16, 8);
    trailer.offsetTable = bigEndian(end + 24, 8);
    EXPECT_EQ(trailer.offsetTable + trailer.objectCount * trailer.offsetWidth + 32, bytes.size());
    EXPECT_LT(trailer.topObject, trailer.objectCount);
    return trailer;
}

std::string utf8(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}

constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUint64Max = std::numeric_limits<std::uint64_t>::max();

// Single objects whose bytes libplist writes the same way (it writes some reals as 4-byte
// floats, keeps no date fraction in XML and sizes offsets above 65535 in three bytes, so those
// are only read back).
TEST(BinaryWriterTest, SingleObjectsMatchLibplistByteForByte) {
    const struct {
        const char* name;
        Value value;
    } cases[] = {
        {"false", Value(false)},
        {"true", Value(true)},
        {"zero", Value(0)},
        {"one byte", Value(255)},
        {"two bytes", Value(256)},
        {"four bytes", Value(65536)},
        {"eight bytes", Value(std::int64_t{1} << 32)},
        {"minus one", Value(-1)},
        {"INT64_MIN", Value(kInt64Min)},
        {"INT64_MAX", Value(kInt64Max)},
        {"2^63", Value(std::uint64_t{1} << 63)},
        {"UINT64_MAX", Value(kUint64Max)},
        {"empty string", Value("")},
        {"ASCII", Value("scan")},
        {"ASCII of 15", Value(std::string(15, 'a'))},
        {"ASCII of 300", Value(std::string(300, 'a'))},
        {"Latin", Value(utf8(u8"caf\u00e9"))},
        {"outside the BMP", Value(utf8(u8"a\U0001F600b\U0010FFFF"))},
        {"UTF-16 of 20 units", Value(utf8(u8"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                          u8"\u00e9\U0001F600\U0001F600\U0001F600\U0001F600"
                                          u8"\U0001F600"))},
        {"empty data", Value(Data{})},
        {"data", Value(Data{0, 1, 0xFF})},
        {"data of 300", Value(Data(300, 0x5A))},
        {"whole date", Value(Date{630732345.0})},
        {"negative date", Value(Date{-2147483648.0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeBinary(c.value), libplistBinary(c.value)) << c.name;
    }
}

TEST(BinaryWriterTest, EveryTypeReadsBackThroughBothReaders) {
    Dictionary dictionary;
    dictionary["bool"] = true;
    dictionary["int"] = -42;
    dictionary["min"] = kInt64Min;
    dictionary["max"] = kInt64Max;
    dictionary["unsigned"] = kUint64Max;
    dictionary["real"] = 0.1;
    dictionary["float-sized real"] = 0.5;
    dictionary["negative zero"] = -0.0;
    dictionary["infinity"] = std::numeric_limits<double>::infinity();
    dictionary["ascii"] = "plain";
    dictionary["bell"] = "bell\x07";
    dictionary["text"] = utf8(u8"\u00fcber \u4e2d\u6587 \U0001F600");
    dictionary[utf8(u8"cl\u00e9")] = "non-ASCII key";
    dictionary["data"] = Data{0, 1, 2, 3};
    dictionary["date"] = Date{630732345.25};
    dictionary["date before 2001"] = Date{-1.5};
    dictionary["empty array"] = Array{};
    dictionary["empty dictionary"] = Dictionary{};
    dictionary["array"] = Array{1, "two", Array{3.0}, Dictionary{{"four", 4}}};
    const struct {
        const char* name;
        Value value;
    } cases[] = {
        {"dictionary of everything", Value(dictionary)},
        {"top-level string", Value("top")},
        {"top-level array", Value(Array{dictionary, dictionary})},
        {"array of 20", Value(Array(20, Value("same")))},
        {"dictionary of 20",
         [] {
             Value value;
             for (int i = 0; i < 20; ++i) {
                 value["key " + std::to_string(i)] = i;
             }
             return value;
         }()},
    };
    for (const auto& c : cases) {
        expectBothReadBack(c.value, c.name);
    }
}

Value nested(std::size_t depth) {
    Value value("leaf");
    for (std::size_t i = 0; i < depth; ++i) {
        value = Value(Array{std::move(value)});
    }
    return value;
}

// Microseconds are kept, not every bit of the double: both readers must see the same date.
TEST(BinaryWriterTest, MicrosecondDatesReadTheSameThroughBothReaders) {
    for (const double seconds : {-1.000001, 630732345.123456, 0.999999, 2147483647.000001}) {
        const Bytes bytes = encodeBinary(Value(Date{seconds}));
        const std::optional<Value> ours = decodeOurs(bytes);
        ASSERT_TRUE(ours && ours->isDate()) << seconds;
        EXPECT_NEAR(ours->ifDate()->secondsSinceReferenceDate, seconds, 1e-6) << seconds;
        EXPECT_EQ(throughLibplist(bytes), ours) << seconds;
    }
}

TEST(BinaryWriterTest, DeepestAllowedNestingReadsBack) {
    expectBothReadBack(nested(kMaxDepth), "deepest");
}

TEST(BinaryWriterTest, RefusalsNameWhere) {
    const struct {
        const char* name;
        Value value;
        const char* error;
    } cases[] = {
        {"nested null", Value(Dictionary{{"a", Array{1, Value()}}}), "null at /a/1"},
        {"bad key", Value(Dictionary{{"a", Dictionary{{"\xFF", 1}}}}),
         "UTF-8 or holds a NUL at /a/"},
        {"bad string", Value(Array{"ok", "\xC0\x80"}), "at /1"},
        {"bad date", Value(Array{Date{1e10}}), "date out of range (1933 to 2069) at /0"},
        {"too deep", Value(Dictionary{{"x", nested(kMaxDepth)}}), "nested deeper than 256"},
    };
    for (const auto& c : cases) {
        EncodeResult result = encode(c.value, Format::Binary);
        EXPECT_FALSE(result) << c.name;
        EXPECT_THAT(result.error, HasSubstr(c.error)) << c.name;
        EXPECT_THAT(result.error, HasSubstr("cannot encode property list: ")) << c.name;
    }
}

// Reference widths hold the object count, offset widths the offset table's position: the
// smallest widths the strictest readers take.
TEST(BinaryWriterTest, ReferenceAndOffsetWidthsAreMinimal) {
    const struct {
        const char* name;
        Value value;
        unsigned referenceWidth;
        unsigned offsetWidth;
    } cases[] = {
        {"255 objects", Value(Array(254, Value(7))), 1, 2},
        {"256 objects", Value(Array(255, Value(7))), 2, 2},
        {"65535 objects", Value(Array(65534, Value(true))), 2, 4},
        {"65536 objects", Value(Array(65535, Value(true))), 4, 4},
        {"one small object", Value(1), 1, 1},
        {"table below 256", Value(Data(200, 1)), 1, 1},
        {"table above 255", Value(Data(250, 1)), 1, 2},
        {"table below 65536", Value(Array{Data(65000, 1), 2}), 1, 2},
        {"offsets below 65536, table above", Value(Array{Data(65520, 1), 2}), 1, 4},
        {"offsets above 65535", Value(Array{Data(70000, 1), 2}), 1, 4},
    };
    for (const auto& c : cases) {
        const Bytes bytes = encodeBinary(c.value);
        const Trailer trailer = readTrailer(bytes);
        EXPECT_EQ(trailer.referenceWidth, c.referenceWidth) << c.name;
        EXPECT_EQ(trailer.offsetWidth, c.offsetWidth) << c.name;
        EXPECT_EQ(decodeOurs(bytes), c.value) << c.name;
        EXPECT_EQ(throughLibplist(bytes), c.value) << c.name;
    }
}

TEST(BinaryWriterTest, EqualKeysAreWrittenOnce) {
    Array records;
    for (int i = 0; i < 300; ++i) {
        records.push_back(
            Dictionary{{"Path", "Path"}, {"Size", i}, {"Nested", Dictionary{{"Size", -i}}}});
    }
    const Value value(std::move(records));
    const Bytes bytes = encodeBinary(value);
    // The array, and per record its dictionary, three values and the nested one's value; the
    // string "Path" as a value is not shared.
    const std::uint64_t objects = 1 + 300 * 5 + 3;
    EXPECT_EQ(readTrailer(bytes).objectCount, objects);
    EXPECT_EQ(readTrailer(bytes).referenceWidth, 2U);
    EXPECT_EQ(decodeOurs(bytes), value);
    EXPECT_EQ(throughLibplist(bytes), value);
}

class RandomValues {
  public:
    explicit RandomValues(std::uint32_t seed) : random_(seed) {}

    Value make(int depth) {
        switch (pick(depth > 0 ? 10 : 8)) {
        case 0:
            return Value(pick(2) == 1);
        case 1:
            return integer();
        case 2:
            return real();
        case 3:
        case 4:
            return Value(text());
        case 5: {
            Data data(length());
            for (auto& byte : data) {
                byte = static_cast<std::uint8_t>(pick(256));
            }
            return Value(std::move(data));
        }
        case 6:
        case 7: {
            // Whole seconds and quarters within 32-bit seconds of 2001.
            const double whole = static_cast<double>(static_cast<std::int32_t>(random_()));
            return Value(Date{whole + static_cast<double>(pick(4)) / 4.0});
        }
        case 8: {
            Array array;
            for (std::size_t i = pick(6); i > 0; --i) {
                array.push_back(make(depth - 1));
            }
            return Value(std::move(array));
        }
        default: {
            Dictionary dictionary;
            for (std::size_t i = pick(6); i > 0; --i) {
                dictionary[text()] = make(depth - 1);
            }
            return Value(std::move(dictionary));
        }
        }
    }

  private:
    std::size_t pick(std::size_t bound) { return random_() % bound; }

    std::size_t length() { return pick(4) == 0 ? pick(300) : pick(20); }

    Value integer() {
        const std::uint64_t bits = (std::uint64_t{random_()} << 32) | random_();
        switch (pick(5)) {
        case 0:
            return Value(bits);
        case 1:
            return Value(static_cast<std::int64_t>(bits));
        case 2:
            return Value(static_cast<std::int64_t>(bits >> (pick(64))));
        case 3:
            return Value(-static_cast<std::int64_t>(bits >> (1 + pick(63))));
        default:
            return Value(pick(4) == 0 ? kInt64Min : kInt64Max);
        }
    }

    Value real() {
        double real = 0;
        do {
            real = std::bit_cast<double>((std::uint64_t{random_()} << 32) | random_());
        } while (std::isnan(real));
        return Value(pick(2) == 0 ? real
                                  : static_cast<double>(static_cast<std::int32_t>(random_())) / 8);
    }

    std::string text() {
        // ASCII first; then one character of each UTF-8 length, the BMP's edges and
        // characters that take surrogate pairs in UTF-16.
        static const std::u8string_view kAlphabet[] = {
            u8"a",      u8"Z",      u8"0",          u8" ",          u8"\x01",
            u8"\x7f",   u8"\u00e9", u8"\u4e2d",     u8"\ufffd",     u8"\uffff",
            u8"\ud7ff", u8"\ue000", u8"\U0001F600", u8"\U00010000", u8"\U0010FFFF"};
        std::string text;
        // Mostly ASCII, as keys and paths are.
        const bool ascii = pick(2) == 0;
        for (std::size_t i = length(); i > 0; --i) {
            text += utf8(kAlphabet[pick(ascii ? 6 : std::size(kAlphabet))]);
        }
        return text;
    }

    std::mt19937 random_;
};

TEST(BinaryWriterTest, RandomValuesReadBackThroughBothReaders) {
    RandomValues values(20261214);
    for (int i = 0; i < 3000; ++i) {
        const Value value = values.make(4);
        const Bytes bytes = encodeBinary(value);
        const std::optional<Value> ours = decodeOurs(bytes);
        const std::optional<Value> theirs = throughLibplist(bytes);
        ASSERT_EQ(ours, value) << "value " << i;
        ASSERT_EQ(theirs, value) << "value " << i;
    }
}

} // namespace
} // namespace pl
