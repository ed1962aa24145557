/*
 * Takes values through encode and decode in both formats and compares what comes back, with a
 * parameterized suite for the rules that XML and binary share. The remaining tests cover what
 * differs between them: date precision, the exact XML text, the inputs each format refuses, and
 * files in forms our own writer does not produce. Nearly all of them go through roundTrip, which
 * also checks that decode recognizes the format by itself.
 */
#include "platform/plist/codec.h"

#include <cmath>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pl {
namespace {

using ::testing::HasSubstr;

constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUint64Max = std::numeric_limits<std::uint64_t>::max();

// GoogleTest puts this into the test's name, where only letters, digits and underscores may
// appear.
std::string formatName(const testing::TestParamInfo<Format>& info) {
    return info.param == Format::Xml ? "Xml" : "Binary";
}

// A failure is recorded here and a null value returned. Null cannot be encoded, so it never equals
// a value under test and the caller's comparison fails as well.
Value roundTrip(const Value& value, Format format) {
    EncodeResult encoded = encode(value, format);
    EXPECT_TRUE(encoded) << encoded.error;
    if (!encoded) {
        return Value();
    }
    DecodeResult decoded = decode(std::span<const std::uint8_t>(*encoded.bytes));
    EXPECT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(decoded.format, format);
    return decoded ? *decoded.value : Value();
}

// Puts a string inside `depth` arrays, so 0 gives the bare string and 1 gives ["leaf"].
Value nested(std::size_t depth) {
    Value value("leaf");
    for (std::size_t i = 0; i < depth; ++i) {
        value = Value(Array{std::move(value)});
    }
    return value;
}

// Every type, with the values most likely to be mangled on the way through.
Value everyType() {
    Dictionary dictionary;
    dictionary["true"] = true;
    dictionary["false"] = false;
    dictionary["zero"] = 0;
    dictionary["negative"] = -42;
    dictionary["negative large"] = std::int64_t{-5000000000};
    dictionary["int64 min"] = kInt64Min;
    dictionary["int64 max"] = kInt64Max;
    // The first integer that no longer fits a signed 64-bit one; read as signed it would come back
    // as the lowest negative number.
    dictionary["2^63"] = std::uint64_t{1} << 63;
    dictionary["uint64 max"] = kUint64Max;
    // Fits one byte but has its top bit set: sign-extending it would turn 200 into -56.
    dictionary["byte"] = 200u;
    dictionary["real"] = 3.25;
    dictionary["real third"] = 1.0 / 3.0;
    dictionary["real negative"] = -1e-300;
    // The smallest positive double and, next, the largest finite one: too few digits in the XML
    // text would turn them into other numbers.
    dictionary["real smallest"] = 5e-324;
    dictionary["real huge"] = 1.7976931348623157e308;
    dictionary["real infinity"] = std::numeric_limits<double>::infinity();
    dictionary["real -infinity"] = -std::numeric_limits<double>::infinity();
    // Written without care this becomes "5", yet it has to come back as a real and not as an
    // integer.
    dictionary["real whole"] = 5.0;
    dictionary["string"] = "plain";
    dictionary["string empty"] = "";
    dictionary["string non-ASCII"] = "Gr\u00fc\u00dfe \u65e5\u672c \U0001F389";
    // Holds the characters that XML reserves, text that already looks escaped, and the sequence
    // that ends a CDATA section. Escaping twice or unescaping twice would both show.
    dictionary["string XML specials"] = "<a href=\"x\">&amp;</a> ' ]]>";
    // XML parsers turn a bare carriage return into a line feed, and careless ones trim text, so
    // the blanks at both ends and each kind of line break have to survive.
    dictionary["string whitespace"] = "  lead\ttab\nline\r\ncr\rend  ";
    dictionary["data"] = Data{0, 1, 0, 255, 0};
    dictionary["data empty"] = Data{};
    // The dates in here are whole seconds, because XML keeps no fractions and this value is
    // compared for equality in both formats.
    dictionary["date"] = Date{630732345.0};
    dictionary["date before 2001"] = Date{-1576800000.0};
    dictionary["date earliest"] = Date{-2147483648.0};
    dictionary["date latest"] = Date{2147483647.0};
    dictionary["array empty"] = Array{};
    dictionary["dictionary empty"] = Dictionary{};
    dictionary["array mixed"] = Array{1, "two", 3.0, true, Data{4}, Array{}, Dictionary{}};
    dictionary["key <&> \u043a\u043b\u044e\u0447"] = "odd key";
    dictionary[""] = "empty key";
    dictionary["nested"] = nested(20);
    return Value(std::move(dictionary));
}

class CodecRoundTripTest : public testing::TestWithParam<Format> {};
INSTANTIATE_TEST_SUITE_P(Formats, CodecRoundTripTest, testing::Values(Format::Xml, Format::Binary),
                         formatName);

TEST_P(CodecRoundTripTest, EveryTypeSurvives) {
    const Value original = everyType();
    EXPECT_EQ(roundTrip(original, GetParam()), original);
}

TEST_P(CodecRoundTripTest, ScalarsSurviveAsTheTopValue) {
    // The top value takes a path of its own: no container surrounds it, and in binary a scalar is
    // then the file's only object.
    const Value cases[] = {true, false, 0,       -1,        kInt64Min, kInt64Max,   kUint64Max,
                           2.5,  "top", Data{0}, Date{0.0}, Array{},   Dictionary{}};
    for (const Value& value : cases) {
        EXPECT_EQ(roundTrip(value, GetParam()), value);
    }
}

TEST_P(CodecRoundTripTest, IntegersComeBackWithTheirSign) {
    const Value decoded =
        roundTrip(Value(Array{-1, kUint64Max, kInt64Min, std::uint64_t{1} << 63}), GetParam());
    const Array& items = *decoded.ifArray();
    EXPECT_EQ(items[0].ifInteger(), -1);
    EXPECT_EQ(items[1].ifUnsigned(), kUint64Max);
    // The value does not fit a signed integer, so asking for one must give nothing rather than a
    // wrapped -1, which would look like the first item.
    EXPECT_EQ(items[1].ifInteger(), std::nullopt);
    EXPECT_EQ(items[2].ifInteger(), kInt64Min);
    EXPECT_EQ(items[3].ifUnsigned(), std::uint64_t{1} << 63);
}

TEST_P(CodecRoundTripTest, BooleansStayApartFromNumbers) {
    const Value decoded = roundTrip(Value(Array{true, 1, false, 0, 1.0}), GetParam());
    const Array& items = *decoded.ifArray();
    EXPECT_TRUE(items[0].isBool());
    EXPECT_TRUE(items[1].isInteger());
    EXPECT_TRUE(items[2].isBool());
    EXPECT_TRUE(items[3].isInteger());
    EXPECT_TRUE(items[4].isReal());
    // Equality respects the type as well: true is not 1, and 1 is not 1.0. Without that, the round
    // trips compared with EXPECT_EQ could not notice a changed type.
    EXPECT_NE(items[0], items[1]);
    EXPECT_NE(items[1], items[4]);
}

TEST_P(CodecRoundTripTest, NestingUpToTheLimitSurvives) {
    const Value deepest = nested(kMaxDepth);
    EXPECT_EQ(roundTrip(deepest, GetParam()), deepest);
    // Here each level is a dictionary with a number beside the next level. Keys are written in
    // sorted order, "child" before "sibling", so after the deepest value the codec still has to
    // come back to every level and finish it.
    Value wideAndDeep;
    Value* cursor = &wideAndDeep;
    for (std::size_t i = 0; i < kMaxDepth; ++i) {
        (*cursor)["sibling"] = i;
        // Subscripting adds the entry, which becomes a dictionary itself on the next round; after
        // the last round it receives the string instead.
        cursor = &(*cursor)["child"];
    }
    *cursor = "bottom";
    EXPECT_EQ(roundTrip(wideAndDeep, GetParam()), wideAndDeep);
}

TEST_P(CodecRoundTripTest, NaNStaysNaN) {
    // Checked by type and isnan, because NaN compared with itself is unequal.
    const Value decoded = roundTrip(Value(std::numeric_limits<double>::quiet_NaN()), GetParam());
    ASSERT_TRUE(decoded.isReal());
    EXPECT_TRUE(std::isnan(*decoded.ifReal()));
}

TEST(CodecTest, BinaryDatesKeepMicroseconds) {
    for (double seconds : {0.25, -4.75, 12.000001, 630732345.5, -0.000001}) {
        const Value decoded = roundTrip(Value(Date{seconds}), Format::Binary);
        // The tolerance is a tenth of a microsecond, so a date rounded to milliseconds would fail
        // on 12.000001.
        EXPECT_NEAR(decoded.ifDate()->secondsSinceReferenceDate, seconds, 1e-7) << seconds;
    }
}

TEST(CodecTest, XmlDatesKeepWholeSeconds) {
    for (double seconds : {0.25, -4.75, 59.999}) {
        const Value decoded = roundTrip(Value(Date{seconds}), Format::Xml);
        // Fractions are dropped towards the past and not towards zero: -4.75 becomes -5, and
        // 59.999 becomes 59.
        EXPECT_EQ(decoded.ifDate()->secondsSinceReferenceDate, std::floor(seconds)) << seconds;
    }
}

// Far from 2001 in both directions, and the edges of the four-digit years XML writes: the text
// is the calendar date, and it reads back to the same second.
TEST(CodecTest, XmlDatesSpanYearsOneTo9999) {
    // Several entries guard a particular slip. The dates in 1932 and 2069 are one second outside
    // the signed 32-bit range, 29 February 2000 exists while 2100 has no such day, and half a
    // second before 2001 still belongs to the year 2000.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-63113904000.0, "0001-01-01T00:00:00Z"}, {-3187296000.0, "1900-01-01T00:00:00Z"},
        {-2147483649.0, "1932-12-13T20:45:51Z"},  {-978307201.0, "1969-12-31T23:59:59Z"},
        {-0.5, "2000-12-31T23:59:59Z"},           {0.0, "2001-01-01T00:00:00Z"},
        {2147483648.0, "2069-01-19T03:14:08Z"},   {3129235200.0, "2100-03-01T00:00:00Z"},
        {-26481600.0, "2000-02-29T12:00:00Z"},    {3124137600.0, "2100-01-01T00:00:00Z"},
        {3127766400.0, "2100-02-12T00:00:00Z"},   {3160000000.0, "2101-02-20T01:46:40Z"},
        {252423993599.0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        const Value date(Date{c.seconds});
        const EncodeResult encoded = encode(date, Format::Xml);
        ASSERT_TRUE(encoded) << c.text << ": " << encoded.error;
        const std::string xml(encoded.bytes->begin(), encoded.bytes->end());
        EXPECT_THAT(xml, HasSubstr(std::string("<date>") + c.text + "</date>")) << c.seconds;
        // The XML text rounds down to a whole second, so it is compared with the floor; binary
        // must return the fraction too, so there the date itself is expected.
        EXPECT_EQ(roundTrip(date, Format::Xml), Value(Date{std::floor(c.seconds)})) << c.text;
        EXPECT_EQ(roundTrip(date, Format::Binary), date) << c.text;
    }
}

// The layout people see when they open a settings file: one element per line, tab-indented,
// markup escaped, unsigned integers and reals in full.
TEST(CodecTest, XmlHasTheUsualLayout) {
    // Keys are added out of order on purpose, as the output must be sorted. The 61 data bytes need
    // two lines: 51 bytes fill the 68 base64 characters of the first, and the other 10 give 16
    // characters with padding. The carriage return is written as a character reference, since a
    // parser would otherwise read it as a line feed.
    Value value;
    value["Name"] = "a<b>&c\rd";
    value["Empty"] = Array{};
    value["Flags"] = Array{true, Dictionary{}};
    value["Big"] = kUint64Max;
    value["Ratio"] = 0.1;
    value["Blob"] = Data(61, 0xFF);
    const EncodeResult encoded = encode(value, Format::Xml);
    ASSERT_TRUE(encoded) << encoded.error;
    EXPECT_EQ(std::string(encoded.bytes->begin(), encoded.bytes->end()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Big</key>\n"
              "\t<integer>18446744073709551615</integer>\n"
              "\t<key>Blob</key>\n"
              "\t<data>\n"
              "\t////////////////////////////////////////////////////////////////////\n"
              "\t/////////////w==\n"
              "\t</data>\n"
              "\t<key>Empty</key>\n"
              "\t<array/>\n"
              "\t<key>Flags</key>\n"
              "\t<array>\n"
              "\t\t<true/>\n"
              "\t\t<dict/>\n"
              "\t</array>\n"
              "\t<key>Name</key>\n"
              "\t<string>a&lt;b&gt;&amp;c&#13;d</string>\n"
              "\t<key>Ratio</key>\n"
              "\t<real>0.1</real>\n"
              "</dict>\n"
              "</plist>\n");
    EXPECT_EQ(roundTrip(value, Format::Xml), value);
}

TEST(CodecTest, EncodingRefusesWhatPropertyListsCannotHold) {
    // Strings with a NUL inside are built with an explicit length, because the constructor from a
    // literal would stop at the NUL and leave a valid text. C3 28 is a lead byte without its
    // continuation, and ED A0 80 is the surrogate D800 put into UTF-8. The dates sit just past the
    // limits: one second after the end of 9999 and half a second before year 1.
    const struct {
        const char* name;
        Value value;
        Format format;
        const char* error;
    } cases[] = {
        {"null", Value(), Format::Binary, "null"},
        {"nested null", Value(Dictionary{{"a", Array{1, Value()}}}), Format::Xml, "null at /a/1"},
        {"NUL in string", Value(std::string("a\0b", 3)), Format::Binary, "NUL"},
        {"NUL in key", Value(Dictionary{{std::string("k\0", 2), 1}}), Format::Binary, "NUL"},
        {"invalid UTF-8", Value("\xC3\x28"), Format::Binary, "UTF-8"},
        {"encoded surrogate", Value("\xED\xA0\x80"), Format::Xml, "UTF-8"},
        {"control character in XML", Value("bell\x07"), Format::Xml, "XML"},
        {"date after 9999 in binary", Value(Date{252423993600.0}), Format::Binary, "years 1 to"},
        {"date after 9999 in XML", Value(Date{252423993600.0}), Format::Xml, "years 1 to 9999"},
        {"date before year 1", Value(Date{-63113904000.5}), Format::Xml, "years 1 to 9999"},
        {"infinite date", Value(Date{HUGE_VAL}), Format::Xml, "date is not finite"},
        {"date not a number", Value(Date{std::nan("")}), Format::Binary, "date"},
        {"too deep", nested(kMaxDepth + 1), Format::Binary, "nested deeper"},
    };
    for (const auto& c : cases) {
        EncodeResult result = encode(c.value, c.format);
        EXPECT_FALSE(result) << c.name;
        EXPECT_THAT(result.error, HasSubstr(c.error)) << c.name;
    }
    // A control character is fine where the format can carry it.
    EXPECT_EQ(roundTrip(Value("bell\x07"), Format::Binary), Value("bell\x07"));
}

// Plain text is tested eight bytes at a time: one byte out of the plain range must be found
// wherever it falls, in a whole word, in the overlapping last one, or in a text shorter than a
// word; and as a value or as a key.
TEST(CodecTest, ABadByteIsFoundAtEveryOffset) {
    const struct {
        const char* name;
        std::string bytes;
        bool binaryAccepts;
        bool xmlAccepts;
    } cases[] = {
        {"NUL", std::string(1, '\0'), false, false},
        {"control character", "\x07", true, false},
        {"tab", "\t", true, true},
        {"DEL", "\x7F", true, true},
        {"lone continuation byte", "\x80", false, false},
        {"byte never in UTF-8", "\xFF", false, false},
        {"cut two-byte character", "\xC3", false, false},
        {"two-byte character", "\xC3\xA9", true, true},
    };
    for (const auto& c : cases) {
        // Forty characters give texts below one word, whole words, and words with a rest of each
        // size from 1 to 7.
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                // One 'a' makes way for the case's bytes, so the two-byte character makes the text
                // a byte longer than `length`.
                text.replace(at, 1, c.bytes);
                const std::string where = std::string(c.name) + " at " + std::to_string(at) +
                                          " of " + std::to_string(length);
                // The formats disagree on the control character alone: binary can store it, while
                // XML 1.0 has no way to write it.
                for (const auto& [format, accepts] : {std::pair{Format::Binary, c.binaryAccepts},
                                                      std::pair{Format::Xml, c.xmlAccepts}}) {
                    for (const Value& value : {Value(text), Value(Dictionary{{text, 1}})}) {
                        EncodeResult result = encode(value, format);
                        ASSERT_EQ(static_cast<bool>(result), accepts) << where;
                        if (accepts) {
                            // Accepting the text is not enough; a fast path that took a multi-byte
                            // character for plain ASCII would pass the check above and be caught
                            // here.
                            EXPECT_EQ(roundTrip(value, format), value) << where;
                        }
                    }
                }
            }
        }
    }
}

// The reader tests an ASCII string object's bytes the same way.
TEST(CodecTest, ANonAsciiByteInAnAsciiStringIsRefusedAtEveryOffset) {
    for (std::size_t length = 1; length <= 40; ++length) {
        // Our own writer supplies a valid file, so the byte changed below is the only thing wrong
        // with it.
        const std::vector<std::uint8_t> plain =
            *encode(Value(std::string(length, 'a')), Format::Binary).bytes;
        // The string is the only object, right after the header: its marker, then for 15 bytes
        // or more an integer object of one byte giving the length.
        const std::size_t first = length < 15 ? 9 : 11;
        for (std::size_t at = 0; at < length; ++at) {
            std::vector<std::uint8_t> bytes = plain;
            // Confirms that `first` is right before anything is overwritten; a wrong position
            // would damage a marker or length and lead to some other error.
            ASSERT_EQ(bytes[first + at], 'a');
            // 0xE1 is 'a' with its top bit set, the one bit that separates ASCII from the rest.
            bytes[first + at] = 0xE1;
            DecodeResult decoded = decode(std::span<const std::uint8_t>(bytes));
            EXPECT_FALSE(decoded) << at << " of " << length;
            EXPECT_THAT(decoded.error, HasSubstr("non-ASCII")) << at << " of " << length;
        }
    }
}

TEST(CodecTest, ReadsXmlWrittenByOtherTools) {
    // The text gathers what a foreign writer may use: a DOCTYPE, a comment, character references
    // in hex and decimal (128512 is U+1F600), a CDATA section whose markup stays literal, base64
    // broken across lines, blanks around an integer and a date with a fraction of a second.
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Example//DTD PLIST 1.0//EN" "http://example.com/plist.dtd">
<!-- written by hand -->
<plist version="1.0">
<dict>
	<key>Escaped</key><string>caf&#xE9; &lt;&#128512;&gt;</string>
	<key>CDATA</key><string><![CDATA[<raw> & text]]></string>
	<key>Data</key>
	<data>
	AAEC
	/w==
	</data>
	<key>Date</key><date>2001-01-02T00:00:01Z</date>
	<key>Fraction</key><date>2001-01-01T00:00:00.5Z</date>
	<key>Integer</key><integer> -7 </integer>
	<key>Real</key><real>1e3</real>
	<key>Empty</key><string/>
	<key>Flags</key><array><true/><false/></array>
</dict>
</plist>)";
    DecodeResult result = decode(std::string_view(xml));
    ASSERT_TRUE(result) << result.error;
    const Value expected(Dictionary{
        {"Escaped", "caf\u00e9 <\U0001F600>"},
        {"CDATA", "<raw> & text"},
        {"Data", Data{0, 1, 2, 255}},
        {"Date", Date{86401.0}},
        {"Fraction", Date{0.5}},
        {"Integer", -7},
        {"Real", 1000.0},
        {"Empty", ""},
        {"Flags", Array{true, false}},
    });
    EXPECT_EQ(*result.value, expected);
}

TEST(CodecTest, ReadsBinaryFormsOurWriterDoesNotUse) {
    // Two-byte references and offsets, a 16-byte negative integer, a 4-byte real, a UTF-16
    // string with a surrogate pair, and a 16-element array whose count follows the marker.
    std::vector<std::uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint16_t> offsets;
    // Appends one object and notes where it starts. References are indices into `offsets`, so the
    // order of these calls decides what each reference means, and the array appended first is
    // object 0.
    auto object = [&](std::initializer_list<std::uint8_t> body) {
        offsets.push_back(static_cast<std::uint16_t>(bytes.size()));
        bytes.insert(bytes.end(), body);
    };
    // An array of four items whose two-byte references name the objects 1 to 4, appended right
    // after it.
    object({0xA4, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04});
    object({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFE});
    object({0x22, 0x3F, 0xC0, 0x00, 0x00});
    // The count of 3 is in UTF-16 units: one for the letter and two for the surrogate pair, which
    // together make one character.
    object({0x63, 0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00});
    offsets.push_back(static_cast<std::uint16_t>(bytes.size()));
    bytes.insert(bytes.end(), {0xAF, 0x10, 0x10});
    for (int i = 0; i < 16; ++i) {
        // All sixteen references name object 2, the real 1.5, so one object is read many times
        // over; sharing like this must not be mistaken for a cycle.
        bytes.insert(bytes.end(), {0x00, 0x02});
    }
    const std::size_t offsetTable = bytes.size();
    for (std::uint16_t offset : offsets) {
        bytes.push_back(static_cast<std::uint8_t>(offset >> 8));
        bytes.push_back(static_cast<std::uint8_t>(offset));
    }
    // Numbers in the trailer are big-endian, so small ones need just their last bytes set. Bytes 6
    // and 7 are the offset and reference widths, 15 ends the object count, here 5, and 30 and 31
    // end the table's position. The top object's index stays 0, which is the outer array.
    std::uint8_t trailer[32] = {};
    trailer[6] = 2;
    trailer[7] = 2;
    trailer[15] = static_cast<std::uint8_t>(offsets.size());
    trailer[30] = static_cast<std::uint8_t>(offsetTable >> 8);
    trailer[31] = static_cast<std::uint8_t>(offsetTable);
    bytes.insert(bytes.end(), trailer, trailer + 32);

    DecodeResult result = decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(result) << result.error;
    const Value expected(Array{-2, 1.5, "A\U0001F600", Array(16, Value(1.5))});
    EXPECT_EQ(*result.value, expected);
}

} // namespace
} // namespace pl
