// Our binary writer: what it writes reads back equal, single objects are written in the canonical
// form other readers expect (bytes checked once against an independent writer and kept here),
// and the widths of references and offsets sit at their boundaries.
#include "platform/plist/codec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// The failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. A failed encoding comes back as no bytes at all, which no valid file equals, so the
// caller's own comparison fails too instead of reading an empty optional.
Bytes encodeBinary(const Value& value) {
    EncodeResult encoded = encode(value, Format::Binary);
    EXPECT_TRUE(encoded) << encoded.error;
    return encoded ? *encoded.bytes : Bytes{};
}

// Hands back the optional itself, empty after a failed decoding. An empty optional is unequal to
// any Value, so callers can compare without checking first.
std::optional<Value> decodeOurs(const Bytes& bytes) {
    DecodeResult decoded = decode(std::span<const std::uint8_t>(bytes));
    EXPECT_TRUE(decoded) << decoded.error;
    return decoded.value;
}

// Compares with the original value and not with bytes, so it holds for forms where writers may
// differ, such as reals.
void expectReadsBack(const Value& value, const std::string& name) {
    EXPECT_EQ(decodeOurs(encodeBinary(value)), value) << name;
}

// Hex digits to bytes; `repeated` copies of `fill` after `prefix`, then `suffix`.
Bytes fromHex(std::string_view prefix, std::string_view fill = {}, std::size_t repeated = 0,
              std::string_view suffix = {}) {
    // `fill` is a pair of digits, so "61" repeated 300 times becomes 300 bytes of 0x61, and long
    // cases need not be spelled out.
    std::string hex(prefix);
    for (std::size_t i = 0; i < repeated; ++i) {
        hex += fill;
    }
    hex += suffix;
    Bytes bytes;
    // Takes two digits per byte; the condition i + 1 < size keeps substr from being handed half a
    // pair at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The fields of the 32 bytes that end a binary property list. A reader starts from them: they tell
// where the offset table is, how wide its entries and the object references are, and which object
// is the top one.
struct Trailer {
    unsigned offsetWidth = 0;
    unsigned referenceWidth = 0;
    std::uint64_t objectCount = 0;
    std::uint64_t topObject = 0;
    std::uint64_t offsetTable = 0;
};

// Most significant byte first: 0x01 0x2C gives 1 * 256 + 44 = 300. A width of up to 8 fits the
// result.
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
    // Eight bytes of header and 32 of trailer are the least a file can have; the check also keeps
    // the pointer below from landing before the buffer. The zeroed trailer returned here makes the
    // callers' width checks fail as well.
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
    // The offset table must run right up to the trailer, with no gap or overlap. For the value
    // `false` that is 9 + 1 * 1 + 32 = 42 bytes: the header, one object byte, one table entry and
    // the trailer.
    EXPECT_EQ(trailer.offsetTable + trailer.objectCount * trailer.offsetWidth + 32, bytes.size());
    EXPECT_LT(trailer.topObject, trailer.objectCount);
    return trailer;
}

// Since C++20 u8 literals are made of char8_t, which does not convert to std::string, so the bytes
// are copied one by one.
std::string utf8(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}

constexpr auto kLowestInt64 = std::numeric_limits<std::int64_t>::min();
constexpr auto kHighestInt64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kHighestUint64 = std::numeric_limits<std::uint64_t>::max();

// Single objects in the canonical form: the bytes an independent writer produced for them.
// Reals (which some writers shorten to 4-byte floats) and offsets above 65535 (three-byte in
// some) are left to the read-back tests.
TEST(BinaryWriterTest, SingleObjectsHaveTheirCanonicalBytes) {
    // The cases sit where the encoding changes form. Integers step through one, two, four and
    // eight bytes, negative ones take eight whatever their size, and those above INT64_MAX take
    // sixteen. A length of up to 14 fits in the marker byte, while 15, 20 and 300 need an integer
    // object after it. Text with any non-ASCII character is stored as UTF-16 and counted in units:
    // ten accented letters and five surrogate pairs make 20.
    const struct {
        const char* name;
        Value value;
        Bytes bytes;
    } cases[] = {
        {"false", Value(false),
         fromHex("62706c697374303008080000000000000101000000000000000100000000000000000000000000000"
                 "009")},
        {"true", Value(true),
         fromHex("62706c697374303009080000000000000101000000000000000100000000000000000000000000000"
                 "009")},
        {"zero", Value(0),
         fromHex("62706c697374303010000800000000000001010000000000000001000000000000000000000000000"
                 "0000a")},
        {"one byte", Value(255),
         fromHex("62706c697374303010ff0800000000000001010000000000000001000000000000000000000000000"
                 "0000a")},
        {"two bytes", Value(256),
         fromHex("62706c697374303011010008000000000000010100000000000000010000000000000000000000000"
                 "000000b")},
        {"four bytes", Value(65536),
         fromHex("62706c697374303012000100000800000000000001010000000000000001000000000000000000000"
                 "0000000000d")},
        {"eight bytes", Value(std::int64_t{1} << 32),
         fromHex("62706c697374303013000000010000000008000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"minus one", Value(-1),
         fromHex("62706c697374303013ffffffffffffffff08000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"INT64_MIN", Value(kLowestInt64),
         fromHex("62706c697374303013800000000000000008000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"INT64_MAX", Value(kHighestInt64),
         fromHex("62706c6973743030137fffffffffffffff08000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"2^63", Value(std::uint64_t{1} << 63),
         fromHex("62706c697374303014000000000000000080000000000000000800000000000001010000000000000"
                 "00100000000000000000000000000000019")},
        {"UINT64_MAX", Value(kHighestUint64),
         fromHex("62706c6973743030140000000000000000ffffffffffffffff0800000000000001010000000000000"
                 "00100000000000000000000000000000019")},
        {"empty string", Value(""),
         fromHex("62706c697374303050080000000000000101000000000000000100000000000000000000000000000"
                 "009")},
        {"ASCII", Value("scan"),
         fromHex("62706c6973743030547363616e0800000000000001010000000000000001000000000000000000000"
                 "0000000000d")},
        {"ASCII of 15", Value(std::string(15, 'a')),
         fromHex("62706c69737430305f100f61616161616161616161616161616108000000000000010100000000000"
                 "000010000000000000000000000000000001a")},
        {"ASCII of 300", Value(std::string(300, 'a')),
         fromHex("62706c69737430305f11012c", "61", 300,
                 "00080000000000000201000000000000000100000000000000000000000000000138")},
        {"Latin", Value(utf8(u8"caf\u00e9")),
         fromHex("62706c69737430306400630061006600e908000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"outside the BMP", Value(utf8(u8"a\U0001F600b\U0010FFFF")),
         fromHex("62706c6973743030660061d83dde000062dbffdfff080000000000000101000000000000000100000"
                 "000000000000000000000000015")},
        {"UTF-16 of 20 units",
         Value(utf8(u8"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                    u8"\u00e9\U0001F600\U0001F600\U0001F600\U0001F600"
                    u8"\U0001F600")),
         fromHex("62706c69737430306f101400e900e900e900e900e900e900e900e900e900e9d83dde00d83dde00d83"
                 "dde00d83dde00d83dde00080000000000000101000000000000000100000000000000000000000000"
                 "000033")},
        {"empty data", Value(Data{}),
         fromHex("62706c697374303040080000000000000101000000000000000100000000000000000000000000000"
                 "009")},
        {"data", Value(Data{0, 1, 0xFF}),
         fromHex("62706c6973743030430001ff080000000000000101000000000000000100000000000000000000000"
                 "00000000c")},
        {"data of 300", Value(Data(300, 0x5A)),
         fromHex("62706c69737430304f11012c", "5a", 300,
                 "00080000000000000201000000000000000100000000000000000000000000000138")},
        {"whole date", Value(Date{630732345.0}),
         fromHex("62706c69737430303341c2cc1b1c80000008000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
        {"negative date", Value(Date{-2147483648.0}),
         fromHex("62706c697374303033c1e000000000000008000000000000010100000000000000010000000000000"
                 "0000000000000000011")},
    };
    // Both directions are checked against the same stored bytes, so a mistake shared by our writer
    // and our reader cannot cancel itself out.
    for (const auto& c : cases) {
        EXPECT_EQ(encodeBinary(c.value), c.bytes) << c.name;
        EXPECT_EQ(decodeOurs(c.bytes), c.value) << c.name;
    }
}

TEST(BinaryWriterTest, EveryTypeReadsBack) {
    // One entry per type, plus values a codec easily changes: the ends of the integer range, a
    // real that a 4-byte float could hold exactly, a control character that only the binary format
    // takes, and a key that cannot be stored as ASCII.
    Dictionary dictionary;
    dictionary["bool"] = true;
    dictionary["int"] = -42;
    dictionary["min"] = kLowestInt64;
    dictionary["max"] = kHighestInt64;
    dictionary["unsigned"] = kHighestUint64;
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
             // Twenty entries are more than the 14 a marker byte can count, so the dictionary's
             // size has to follow in an integer object, as with the array of 20 above.
             Value value;
             for (int i = 0; i < 20; ++i) {
                 value["key " + std::to_string(i)] = i;
             }
             return value;
         }()},
    };
    for (const auto& c : cases) {
        expectReadsBack(c.value, c.name);
    }
}

// Wraps a string in `depth` arrays: 2 gives [["leaf"]]. The string itself does not count as a
// level, so a depth of kMaxDepth is still accepted.
Value nestedArrays(std::size_t depth) {
    Value value("leaf");
    for (std::size_t i = 0; i < depth; ++i) {
        value = Value(Array{std::move(value)});
    }
    return value;
}

// The format stores the double itself: every bit comes back, far from 2001 too.
TEST(BinaryWriterTest, DatesKeepEveryBitOfTheirSeconds) {
    // The last two lie a quarter of a second after the start of year 1 and half a second before
    // the end of year 9999. The comparison is exact, with no tolerance, so a detour through whole
    // seconds or microseconds would show.
    for (const double seconds : {-1.000001, 630732345.123456, 0.999999, 2147483647.000001,
                                 -63113903999.75, 252423993599.5}) {
        const std::optional<Value> ours = decodeOurs(encodeBinary(Value(Date{seconds})));
        ASSERT_TRUE(ours && ours->isDate()) << seconds;
        EXPECT_EQ(ours->ifDate()->secondsSinceReferenceDate, seconds) << seconds;
    }
}

TEST(BinaryWriterTest, DeepestAllowedNestingReadsBack) {
    expectReadsBack(nestedArrays(kMaxDepth), "deepest");
}

TEST(BinaryWriterTest, RefusalsNameWhere) {
    // The path in an error is built from dictionary keys and array indices: the null in {"a": [1,
    // null]} is at /a/1. The bytes C0 80 are an overlong form of NUL, which valid UTF-8 forbids.
    // The date of 1e12 seconds is more than 31,000 years past 2001, and the dictionary in the last
    // case adds one level to the 256 allowed.
    const struct {
        const char* name;
        Value value;
        const char* error;
    } cases[] = {
        {"nested null", Value(Dictionary{{"a", Array{1, Value()}}}), "null at /a/1"},
        {"bad key", Value(Dictionary{{"a", Dictionary{{"\xFF", 1}}}}),
         "UTF-8 or holds a NUL at /a/"},
        {"bad string", Value(Array{"ok", "\xC0\x80"}), "at /1"},
        {"bad date", Value(Array{Date{1e12}}), "date out of range (years 1 to 9999) at /0"},
        {"too deep", Value(Dictionary{{"x", nestedArrays(kMaxDepth)}}), "nested deeper than 256"},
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
    // Equal values are not merged, so an array of 254 sevens makes 255 objects. With 256 objects
    // the highest index, 255, would still fit one byte, but the width must hold the count itself.
    // Three-byte widths are not used: a table position above 65535 goes straight to four. In
    // "offsets below 65536, table above" the sizes are 8 for the header, 3 for the array, 4 +
    // 65520 for the data and 2 for the integer, which puts the table at 65537.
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
        // The widths are checked on the raw trailer because a file with wider ones than needed
        // would read back just as well.
        EXPECT_EQ(trailer.referenceWidth, c.referenceWidth) << c.name;
        EXPECT_EQ(trailer.offsetWidth, c.offsetWidth) << c.name;
        EXPECT_EQ(decodeOurs(bytes), c.value) << c.name;
    }
}

TEST(BinaryWriterTest, EqualKeysAreWrittenOnce) {
    // Only "Path", "Size" and "Nested" occur as keys, and "Size" occurs at two levels, so sharing
    // has to work across dictionaries of different depth and not just among siblings.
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
    // That is 1504 objects, which needs two-byte references. If each dictionary wrote its own keys
    // there would be 1 + 300 * 9 = 2701.
    EXPECT_EQ(readTrailer(bytes).objectCount, objects);
    EXPECT_EQ(readTrailer(bytes).referenceWidth, 2U);
    EXPECT_EQ(decodeOurs(bytes), value);
}

// Builds random values from a seeded generator, so a failing value turns up again at the same
// index on the next run. All draws go through `random_`, which means that adding, removing or
// reordering one changes every value after it.
class RandomValues {
  public:
    explicit RandomValues(std::uint32_t seed) : random_(seed) {}

    Value make(int depth) {
        // At depth 0 the draw stops at 7, which leaves out the array and dictionary cases and ends
        // the recursion. So make(4) holds at most four containers inside one another. Strings and
        // dates own two numbers each and come up twice as often as the other kinds.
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
            // Whole seconds and quarters within about a thousand years of 2001.
            const double whole = static_cast<double>(static_cast<std::int32_t>(random_())) *
                                 static_cast<double>(pick(16) + 1);
            // The farthest date is 2^31 * 16 seconds away, about 1,089 years, well inside the
            // years 1 to 9999 that can be encoded. Quarters are exact in a double, so equality is
            // a fair test.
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
                // A key may be drawn twice, the empty one above all; the later value then replaces
                // the earlier, and the dictionary ends up smaller than the count drawn.
                dictionary[text()] = make(depth - 1);
            }
            return Value(std::move(dictionary));
        }
        }
    }

  private:
    // A plain remainder instead of a standard distribution, whose results differ between
    // libraries. The bound must not be 0.
    std::size_t pick(std::size_t bound) { return random_() % bound; }

    // Lengths up to 19 fall on both sides of the 14 that a marker byte can hold; one draw in four
    // goes up to 299 and so past what a one-byte length can express.
    std::size_t length() { return pick(4) == 0 ? pick(300) : pick(20); }

    Value integer() {
        const std::uint64_t bits = (std::uint64_t{random_()} << 32) | random_();
        // The shifts spread the sizes over all widths, where plain random bits would nearly always
        // need eight bytes. The negated case shifts by at least one, so the number is at most 2^63
        // - 1 before the minus and cannot overflow.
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
            return Value(pick(4) == 0 ? kLowestInt64 : kHighestInt64);
        }
    }

    Value real() {
        double real = 0;
        // Random bits also yield infinities and subnormal numbers. NaN is drawn again because it
        // is unequal to itself and would fail the comparison after a correct round trip.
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
            // The first six characters of the alphabet must stay the ASCII ones, since an ASCII
            // text picks among just those. The two control characters among them are fine in
            // binary; XML would refuse the first.
            text += utf8(kAlphabet[pick(ascii ? 6 : std::size(kAlphabet))]);
        }
        return text;
    }

    std::mt19937 random_;
};

TEST(BinaryWriterTest, RandomValuesReadBack) {
    RandomValues values(20261214);
    for (int i = 0; i < 3000; ++i) {
        // The texts are random bytes to a terminal, so the message gives the index: with the fixed
        // seed that is enough to find the value again.
        const Value value = values.make(4);
        ASSERT_EQ(decodeOurs(encodeBinary(value)), value) << "value " << i;
    }
}

} // namespace
} // namespace pl
