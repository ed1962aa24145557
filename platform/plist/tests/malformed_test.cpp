// Malformed, hostile and oversized input: every case must end in an error, never a crash.
#include "platform/plist/codec.h"

#include <cstdint>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace pl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Where a hand-made binary plist's trailer points; each setter spoils one field.
struct Layout {
    // The default of two bytes sets the width of each offset table entry as well as the size byte
    // in the trailer, so changing it keeps the two in step.
    std::uint8_t offsetSize = 2;
    // Goes into the trailer only. Object bodies are hand-made, so their reference bytes must
    // already have this width.
    std::uint8_t referenceSize = 1;
    std::optional<std::uint64_t> objectCount; // default: the real count
    std::uint64_t topObject = 0;
    std::optional<std::uint64_t> offsetTable;          // default: where it really is
    // Replaces the entries of the offset table while the objects stay where they are. The object
    // count in the trailer does not follow the length of this list.
    std::optional<std::vector<std::uint64_t>> offsets; // default: where the objects are

    // The comma operator assigns first and then yields *this, so setters chain on a temporary
    // Layout. That temporary lives until the end of the full expression, long enough for the
    // binaryPlist() call it is passed to.
    Layout& withOffsetSize(std::uint8_t size) { return offsetSize = size, *this; }
    Layout& withReferenceSize(std::uint8_t size) { return referenceSize = size, *this; }
    Layout& withObjectCount(std::uint64_t count) { return objectCount = count, *this; }
    Layout& withTopObject(std::uint64_t top) { return topObject = top, *this; }
    Layout& withOffsetTable(std::uint64_t offset) { return offsetTable = offset, *this; }
    Layout& withOffsets(std::vector<std::uint64_t> list) { return offsets = list, *this; }
};

// Writes the low `width` bytes of the value, highest first: 0x0102 at width 2 gives 01, then 02. A
// width of 0 writes nothing, which the case with offset size zero relies on. The width must not
// exceed 8, since a shift by 64 bits or more is undefined.
void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
    // The test compares before it decrements, so the unsigned index runs from width - 1 down to 0
    // without wrapping.
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A binary property list from hand-made object bodies.
Bytes binaryPlist(const std::vector<Bytes>& objects, const Layout& layout = Layout()) {
    // The header takes eight bytes, so the first object lies at offset 8. With the single object
    // {0x10, 0x08} the offset table starts at 10, its one entry is 00 08, the trailer starts at 12
    // and the file has 44 bytes.
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& object : objects) {
        // Taken before the object is appended, so it is the position of the object's marker byte.
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    // Must be read before the table is written, because `out` grows from here on.
    const std::uint64_t offsetTable = out.size();
    for (std::uint64_t offset : layout.offsets.value_or(offsets)) {
        appendBigEndian(out, offset, layout.offsetSize);
    }
    // The trailer is 32 bytes long: these six, two size bytes and three 8-byte numbers. Readers
    // find it by counting back from the end of the file, so nothing may follow it.
    out.insert(out.end(), 6, 0);
    out.push_back(layout.offsetSize);
    out.push_back(layout.referenceSize);
    // Counts the objects passed in, not the entries in the table, so a spoiled count leaves the
    // table itself unchanged.
    appendBigEndian(out, layout.objectCount.value_or(objects.size()), 8);
    appendBigEndian(out, layout.topObject, 8);
    appendBigEndian(out, layout.offsetTable.value_or(offsetTable), 8);
    return out;
}

// Copies embedded NUL bytes too, provided the caller passes a string that knows its length. A
// plain literal would end at its first NUL, which is why the case with an unknown version appends
// a std::string of 40 zeros.
Bytes text(std::string_view string) {
    return Bytes(string.begin(), string.end());
}

// The body is inserted as it stands, without escaping, so a case can pass broken or misplaced
// markup.
Bytes xmlPlist(std::string_view body) {
    return text("<?xml version=\"1.0\"?><plist version=\"1.0\">" + std::string(body) + "</plist>");
}

// Each object an array holding the next; the last one empty.
Bytes nestedBinary(std::size_t depth) {
    // Object i refers to object i + 1, and the empty array comes last. Depth 2 gives {A1 00 01},
    // {A1 00 02}, {A0}: three arrays, one more than the argument.
    std::vector<Bytes> objects;
    for (std::size_t i = 0; i < depth; ++i) {
        // The index is written in two bytes, high byte first, which holds for depths up to 65535.
        objects.push_back(
            {0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    }
    objects.push_back({0xA0});
    // Has to match the two reference bytes written in each object above.
    return binaryPlist(objects, Layout().withReferenceSize(2));
}

// Each level an array holding the next level twice: tiny input, 2^levels objects if expanded.
Bytes sharedBinary(std::size_t levels) {
    // With 2 levels the objects are {A2 01 01}, {A2 02 02}, {10 07}. Three stored objects then
    // expand to 1 + 2 + 4 = 7 values.
    std::vector<Bytes> objects;
    for (std::size_t i = 0; i < levels; ++i) {
        // References are one byte wide here, so more than 255 levels would wrap around to earlier
        // objects.
        const auto next = static_cast<std::uint8_t>(i + 1);
        objects.push_back({0xA2, next, next});
    }
    // The shared leaf is the integer 7, which the test that walks down the expanded tree looks
    // for.
    objects.push_back({0x10, 0x07});
    return binaryPlist(objects);
}

std::string repeat(std::string_view part, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += part;
    }
    return out;
}

// The input is made when its case runs: gtest copies each case several times while it registers
// the tests, and a few of these inputs are megabytes.
struct MalformedCase {
    // Becomes part of the test name through caseName(), so names in one list must still differ
    // once punctuation and spaces have turned into underscores.
    const char* name;
    std::function<Bytes()> bytes;
    // A part of the expected message. It ties the case to the check that should refuse it, so an
    // input rejected for some other reason fails the test.
    const char* error;
};

std::vector<MalformedCase> binaryCases() {
    // A well-formed one-byte integer, for cases where only the trailer or the table is wrong. Each
    // lambda captures its own copy by value, because it runs long after this function has
    // returned.
    const Bytes eight = {0x10, 0x08};
    return {
        {"header only", [=] { return text("bplist00"); }, "truncated"},
        {"unknown version", [=] { return text("bplist15" + std::string(40, '\0')); }, "version"},
        {"offset size zero", [=] { return binaryPlist({eight}, Layout().withOffsetSize(0)); },
         "trailer"},
        {"reference size nine", [=] { return binaryPlist({eight}, Layout().withReferenceSize(9)); },
         "trailer"},
        {"no objects", [=] { return binaryPlist({eight}, Layout().withObjectCount(0)); },
         "trailer"},
        {"top object past the end", [=] { return binaryPlist({eight}, Layout().withTopObject(1)); },
         "trailer"},
        {"offset table past the end",
         [=] { return binaryPlist({eight}, Layout().withOffsetTable(1u << 20)); }, "offset table"},
        {"offset table inside the header",
         [=] { return binaryPlist({eight}, Layout().withOffsetTable(3)); }, "offset table"},
        {"more offsets than the table holds",
         [=] { return binaryPlist({eight}, Layout().withObjectCount(1000)); }, "offset table"},
        {"object offset inside the header",
         [=] { return binaryPlist({eight}, Layout().withOffsets({2})); }, "offset out of range"},
        {"object offset past the objects",
         [=] { return binaryPlist({eight}, Layout().withOffsets({10})); }, "offset out of range"},
        {"reference out of range",
         [=] {
             // An array of one element that refers to object 5, while object 0 is the only one.
             return binaryPlist({{0xA1, 0x05}});
         },
         "reference out of range"},
        {"array longer than the file",
         [=] {
             // Announces five references but holds one. The offset table and trailer follow
             // directly, so the file does have more bytes; the expected message requires that
             // objects end where the offset table starts.
             return binaryPlist({{0xA5, 0x00}});
         },
         "truncated"},
        {"dictionary longer than the file",
         [=] {
             // Three entries need three key references and three value references, six bytes in
             // all, and two are present.
             return binaryPlist({{0xD3, 0x00, 0x00}});
         },
         "truncated"},
        {"data longer than the file",
         [=] {
             // A low nibble of F moves the length into an integer object that follows the marker.
             // Here that is 11 FF FF, or 65535 bytes, with one byte of data behind it.
             return binaryPlist({{0x4F, 0x11, 0xFF, 0xFF, 0x00}});
         },
         "truncated"},
        {"string shorter than its length",
         [=] {
             return binaryPlist({{0x55, 'a', 'b'}});
         },
         "truncated"},
        {"UTF-16 string shorter than its length",
         [=] {
             // The length counts UTF-16 units, not bytes: two units need four bytes, and only two
             // follow.
             return binaryPlist({{0x62, 0x00, 'a'}});
         },
         "truncated"},
        {"length that is not an integer",
         [=] {
             // The length should be an integer object, but 0x22 marks a real.
             return binaryPlist({{0x5F, 0x22, 0x00}});
         },
         "length"},
        {"length of sixteen bytes",
         [=] {
             // The low nibble of an integer marker is a power of two, so 0x14 stands for 2^4 = 16
             // bytes. It is refused as a length before the missing bytes matter.
             return binaryPlist({{0x5F, 0x14, 0x00}});
         },
         "length"},
        {"integer of 32 bytes",
         [=] {
             // 2^5 = 32 bytes, a size refused as such, hence a message about the size and not
             // about truncation.
             return binaryPlist({{0x15, 0x00}});
         },
         "integer size"},
        {"integer cut short",
         [=] {
             return binaryPlist({{0x13, 0x00, 0x01}});
         },
         "truncated"},
        {"integer beyond 64 bits",
         [=] {
             // All sixteen bytes are present. The upper eight hold 1 and the lower eight hold 0,
             // which makes 2^64, one more than the largest unsigned 64-bit value.
             return binaryPlist({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}});
         },
         "64 bits"},
        {"real of two bytes",
         [=] {
             // Size 2^1 = 2 with both bytes present, so the size itself is the error. The next
             // case has a valid size of eight bytes but too few of them.
             return binaryPlist({{0x21, 0x00, 0x00}});
         },
         "real"},
        {"real cut short",
         [=] {
             return binaryPlist({{0x23, 0x00, 0x00}});
         },
         "truncated"},
        {"date of four bytes",
         [=] {
             // The four bytes are complete, but a date is stored as an eight-byte real with marker
             // 0x33.
             return binaryPlist({{0x32, 0, 0, 0, 0}});
         },
         "date"},
        {"null object", [=] { return binaryPlist({{0x00}}); }, "unsupported"},
        {"fill byte", [=] { return binaryPlist({{0x0F}}); }, "unsupported"},
        {"UID",
         [=] {
             return binaryPlist({{0x80, 0x01}});
         },
         "unsupported"},
        {"set", [=] { return binaryPlist({{0xC0}}); }, "unsupported"},
        {"array holding itself",
         [=] {
             return binaryPlist({{0xA1, 0x00}});
         },
         "cyclic"},
        {"two arrays holding each other",
         [=] {
             // Neither array refers to itself, so finding this loop takes knowledge of all the
             // containers still open, not just of the current one.
             return binaryPlist({{0xA1, 0x01}, {0xA1, 0x00}});
         },
         "cyclic"},
        {"dictionary holding itself",
         [=] {
             // Key references come before value references: the key is object 1, the string "k",
             // and the value is object 0, the dictionary itself.
             return binaryPlist({{0xD1, 0x01, 0x00}, {0x51, 'k'}});
         },
         "cyclic"},
        {"dictionary key that is a number",
         [=] {
             // Key and value both refer to object 1, the integer. It would be fine as a value and
             // is wrong only as a key.
             return binaryPlist({{0xD1, 0x01, 0x01}, eight});
         },
         "key is not a string"},
        {"unpaired high surrogate",
         [=] {
             // One unit, D800, at the very end of the string, so there is no second unit to look
             // at.
             return binaryPlist({{0x61, 0xD8, 0x00}});
         },
         "surrogate"},
        {"unpaired low surrogate",
         [=] {
             // DC00 is the second half of a pair and comes first here; the ordinary character
             // after it does not complete it.
             return binaryPlist({{0x62, 0xDC, 0x00, 0x00, 'a'}});
         },
         "surrogate"},
        {"non-ASCII byte in ASCII string",
         [=] {
             return binaryPlist({{0x51, 0xC3}});
         },
         "non-ASCII"},
        {"nested deeper than the limit", [=] { return nestedBinary(kMaxDepth + 1); },
         "nested too deeply"},
        {"nested far deeper than the limit", [=] { return nestedBinary(50000); },
         "nested too deeply"},
        {"shared references expanding exponentially", [=] { return sharedBinary(64); },
         "too many objects"},
    };
}

std::vector<MalformedCase> xmlCases() {
    // The cases go from text that is not well-formed, through valid XML with the wrong structure,
    // to elements whose text is no valid value. Both integer limits are missed by exactly one:
    // 18446744073709551616 is 2^64, and the negative number is INT64_MIN - 1.
    return {
        {"empty input", [=] { return Bytes{}; }, "XML"},
        {"garbage", [=] { return text("\x01\x02garbage\xff"); }, "XML"},
        {"unclosed elements", [=] { return text("<plist><array><string>x</string>"); }, "line"},
        {"root is not plist", [=] { return text("<dict/>"); }, "root element"},
        {"empty plist", [=] { return xmlPlist(""); }, "exactly one value"},
        {"two values", [=] { return xmlPlist("<true/><false/>"); }, "exactly one value"},
        {"text beside the value", [=] { return xmlPlist("<true/>stray"); }, "exactly one value"},
        {"key without value", [=] { return xmlPlist("<dict><key>a</key></dict>"); },
         "without a value"},
        {"value without key", [=] { return xmlPlist("<dict><string>a</string></dict>"); },
         "without <key>"},
        {"text in array", [=] { return xmlPlist("<array>x<true/></array>"); }, "text inside"},
        {"element in string", [=] { return xmlPlist("<string>a<b/></string>"); },
         "unexpected content"},
        {"content in true", [=] { return xmlPlist("<true>yes</true>"); }, "no content"},
        {"unknown element", [=] { return xmlPlist("<set/>"); }, "unexpected element"},
        {"key as a value", [=] { return xmlPlist("<array><key>k</key></array>"); },
         "unexpected element"},
        {"integer with letters", [=] { return xmlPlist("<integer>12x</integer>"); }, "integer"},
        {"empty integer", [=] { return xmlPlist("<integer/>"); }, "integer"},
        {"integer above 64 bits",
         [=] { return xmlPlist("<integer>18446744073709551616</integer>"); }, "integer"},
        {"integer below INT64_MIN",
         [=] { return xmlPlist("<integer>-9223372036854775809</integer>"); }, "integer"},
        {"real with a comma", [=] { return xmlPlist("<real>1,5</real>"); }, "real"},
        {"date of February 30", [=] { return xmlPlist("<date>2001-02-30T00:00:00Z</date>"); },
         "date"},
        {"date without zone", [=] { return xmlPlist("<date>2001-01-01T00:00:00</date>"); }, "date"},
        {"base64 with bad characters", [=] { return xmlPlist("<data>@@@@</data>"); }, "base64"},
        {"base64 with too much padding", [=] { return xmlPlist("<data>A===</data>"); }, "base64"},
        {"base64 with text after padding", [=] { return xmlPlist("<data>AA==AA</data>"); },
         "base64"},
        {"entity declarations",
         [=] {
             // Entity b names a eight times, and a holds eight characters, so &b; would grow to
             // 64. The expected message concerns the entities as such, not the size they would
             // reach.
             return text(
                 "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\">"
                 "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><plist><string>&b;</string></plist>");
         },
         "entity"},
        {"nested deeper than the limit",
         [=] {
             return xmlPlist(repeat("<array>", kMaxDepth + 1) + repeat("</array>", kMaxDepth + 1));
         },
         "nested too deeply"},
        {"nested far deeper than the limit",
         [=] { return xmlPlist(repeat("<array>", 100000) + repeat("</array>", 100000)); }, "XML"},
    };
}

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsAnsweredWithAnError) {
    const MalformedCase& c = GetParam();
    // Kept in a local variable because decode() receives only a span, which does not own the
    // bytes.
    const Bytes bytes = c.bytes();
    DecodeResult result = decode(std::span<const std::uint8_t>(bytes));
    EXPECT_FALSE(result);
    EXPECT_THAT(result.error, HasSubstr(c.error));
}

// Test names in gtest may hold only letters, digits and underscores, so "UTF-16 string" becomes
// "UTF_16_string".
std::string caseName(const testing::TestParamInfo<MalformedCase>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != 0; ++c) {
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can have.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

// The prefix keeps the two lists apart, since both contain a case named "nested deeper than the
// limit".
INSTANTIATE_TEST_SUITE_P(Binary, MalformedTest, testing::ValuesIn(binaryCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Xml, MalformedTest, testing::ValuesIn(xmlCases()), caseName);

TEST(MalformedInputTest, EveryTruncationOfAValidFileIsAnError) {
    // Mixes integer, string, data, date, real, boolean and nested containers, so cuts fall inside
    // many kinds of object. The largest unsigned value adds an integer that does not fit in
    // int64_t.
    Value value;
    value["list"] = Array{1, "two", Data{3}, Date{4.0}, 5.5, true};
    value["nested"]["key"] = std::numeric_limits<std::uint64_t>::max();
    for (Format format : {Format::Binary, Format::Xml}) {
        const Bytes whole = *encode(value, format).bytes;
        // Without this check a broken encoder would make every cut fail to decode and the loop
        // below would pass for the wrong reason.
        ASSERT_TRUE(decode(std::span<const std::uint8_t>(whole)));
        for (std::size_t size = 0; size < whole.size(); ++size) {
            // XML may end early and still be complete; a cut inside the value must not be.
            if (format == Format::Xml && size >= whole.size() - 2) {
                // Leaves out only the two longest cuts, those missing the last one or two bytes.
                // Every shorter one, down to empty input, is tested.
                continue;
            }
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_FALSE(decode(std::span<const std::uint8_t>(cut))) << size;
        }
    }
}

TEST(MalformedInputTest, InputAboveTheSizeLimitIsRefusedUnread) {
    Bytes huge = xmlPlist("<string>x</string>");
    // One byte over the limit. Spaces after the root element are allowed in XML, so the size is
    // the only thing wrong with this input.
    huge.resize(kMaxInputSize + 1, ' ');
    DecodeResult result = decode(std::span<const std::uint8_t>(huge));
    EXPECT_FALSE(result);
    EXPECT_THAT(result.error, HasSubstr("larger than"));
}

TEST(MalformedInputTest, SharedReferencesWithinTheBudgetAreExpanded) {
    // 2^10 leaves: sharing as such is legitimate, only its expansion is bounded.
    DecodeResult result = decode(std::span<const std::uint8_t>(sharedBinary(10)));
    ASSERT_TRUE(result) << result.error;
    // Points into `result`, which therefore has to outlive the walk.
    const Value* cursor = &*result.value;
    // Follows the last element at each level. After ten steps the cursor has left the arrays and
    // stands on the shared integer.
    for (int level = 0; level < 10; ++level) {
        ASSERT_EQ(cursor->ifArray()->size(), 2u);
        cursor = &cursor->ifArray()->back();
    }
    EXPECT_EQ(cursor->ifInteger(), 7);
}

// An array of `references` references to one data object of `dataSize` bytes.
Bytes sharedData(std::size_t dataSize, std::uint8_t references) {
    // The length is stored as a two-byte integer, so dataSize may be at most 65535; 1000 is
    // written as 03 E8.
    Bytes data = {0x4F, 0x11, static_cast<std::uint8_t>(dataSize >> 8),
                  static_cast<std::uint8_t>(dataSize)};
    data.resize(data.size() + dataSize, 0x41);
    // Marker AF says that the length follows as an integer, needed because a nibble holds at most
    // 14 directly. The one-byte integer after it fits the whole range of `references`.
    Bytes array = {static_cast<std::uint8_t>(0xA0 | 0x0F), 0x10, references};
    array.resize(array.size() + references, 0x01);
    // The data has to be the second object, since every reference written above is 1.
    return binaryPlist({array, data});
}

TEST(MalformedInputTest, BytesOfAnotherProcessDecodeAsBinaryWithinABudgetOfTheirSize) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool decodesAsFile;    // decode(): the suite's own files
        bool decodesAsMessage; // decodeBinary(): bytes from another process
    };
    // The first shared case is close to the limit: its file has 261 bytes, so 8 per byte allow
    // 2088, and 10 references to 200 bytes come to 2000. All four inputs are well-formed, so
    // decode() accepts each, and only decodeBinary() tells them apart.
    const std::vector<Case> cases = {
        {"XML", xmlPlist("<string>x</string>"), true, false},
        {"shared data within 8 bytes per input byte", sharedData(200, 10), true, true},
        // About 1.2 KiB that would hold 240 KiB of data.
        {"shared data beyond 8 bytes per input byte", sharedData(1000, 240), true, false},
        // 2^12 objects from about 100 bytes: more objects than bytes.
        {"more objects than bytes", sharedBinary(12), true, false},
    };
    for (const Case& test : cases) {
        const std::span<const std::uint8_t> bytes(test.bytes);
        EXPECT_EQ(static_cast<bool>(decode(bytes)), test.decodesAsFile) << test.what;
        const DecodeResult message = decodeBinary(bytes);
        EXPECT_EQ(static_cast<bool>(message), test.decodesAsMessage)
            << test.what << ": " << message.error;
    }
}

// Reading only the top dictionary's entries checks what it drops as strictly as decoding the
// whole list would.
TEST(MalformedInputTest, TopEntriesAreReadAsStrictlyAsTheWholeList) {
    // In the lists of five objects below, the top is object 0, the keys are 1 and 2 and the values
    // 3 and 4. {0xD2, 1, 2, 3, 4} thus maps a to object 3 and b to object 4, while {0xD2, 1, 1, 3,
    // 4} gives a twice, first with 8 and then with 9.
    const Bytes keyA = {0x51, 'a'};
    const Bytes keyB = {0x51, 'b'};
    const Bytes eight = {0x10, 8};
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error; // nullptr: read, with `a` holding aValue
        std::int64_t aValue = 0;
    };
    const std::vector<Case> cases = {
        {"listed and unlisted keys",
         binaryPlist({{0xD2, 1, 2, 3, 4}, keyA, keyB, eight, {0x10, 9}}), nullptr, 8},
        {"a key met twice keeps its last value",
         binaryPlist({{0xD2, 1, 1, 3, 4}, keyA, keyB, eight, {0x10, 9}}), nullptr, 9},
        {"an unlisted value holding the top",
         binaryPlist({{0xD2, 1, 2, 3, 4}, keyA, keyB, eight, {0xA1, 0x00}}), "cyclic"},
        {"an unlisted value that is not ASCII",
         binaryPlist({{0xD2, 1, 2, 3, 4}, keyA, keyB, eight, {0x51, 0xC3}}), "non-ASCII"},
        {"a key that is a number", binaryPlist({{0xD1, 1, 2}, eight, eight}),
         "key is not a string"},
        {"an array on top", binaryPlist({{0xA1, 1}, eight}), "not a dictionary"},
        {"XML", xmlPlist("<dict/>"), "not a binary property list"},
    };
    // No case contains "z", so its slot must stay null, and "b" is not asked for, so its value is
    // checked but dropped. Asking for the absent key first shows that slots follow the order of
    // `keys`, not that of the file.
    const std::string_view keys[] = {"z", "a"};
    for (const Case& test : cases) {
        // Made anew for each case, so a value left from an earlier one cannot satisfy the checks.
        Value slots[2];
        std::string error;
        const bool read = decodeBinaryEntries(test.bytes, keys, slots, &error);
        EXPECT_EQ(read, test.error == nullptr) << test.what << ": " << error;
        // Slots are compared only after a successful read; for a failed one the test looks at the
        // message alone.
        if (test.error == nullptr) {
            EXPECT_TRUE(slots[0].isNull()) << test.what;
            EXPECT_EQ(slots[1], Value(test.aValue)) << test.what;
        } else {
            EXPECT_THAT(error, HasSubstr(test.error)) << test.what;
        }
    }
}

} // namespace
} // namespace pl
