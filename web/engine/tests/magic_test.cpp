// The magic-file reader and the rule walk, on small magic files each test writes.
#include "platform/testsupport/testsupport.h"
#include "web/engine/contenttype/magic.h"
#include "web/engine/contenttype/magic_rules.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tavrel::testing::ScopedTempDir;

// A magic file on disk together with the rules read from it. The directory is declared first and
// so destroyed last, after the reader that was given a path inside it.
struct Rules {
    ScopedTempDir dir;
    std::string path;
    std::unique_ptr<ZTK::FileTypeImpl> file;
    std::string errors; // what reading wrote to standard error
};

// Writes the text to a file of its own, reads it back, and keeps what the reader complained about.
// Malformed magic is no failure here; the caller judges it by the errors and the rule count.
std::unique_ptr<Rules> read(const std::string& magic) {
    auto rules = std::make_unique<Rules>();
    rules->path = rules->dir / "magic";
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before it is read. Binary mode keeps line ends as the test wrote them.
    std::ofstream(rules->path, std::ios::binary) << magic;
    testing::internal::CaptureStderr();
    rules->file = std::make_unique<ZTK::FileTypeImpl>(rules->path);
    // The capture ends here, before the caller can start one for the walk: googletest allows only
    // one at a time on standard error.
    rules->errors = testing::internal::GetCapturedStderr();
    return rules;
}

// Every result text of one detection (no decoding), joined.
std::string printed(const Rules& rules, const std::string& bytes) {
    ZTK::MagicContext context;
    // The context only points at the rules, so the Rules object must outlive the call.
    context.rules = &rules.file->rules();
    ZTK::tryit(context, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
               ZTK::Decoding::Never);
    std::string joined;
    for (const std::string& text : context.results) {
        // The mark makes the borders between texts visible: "main| |level1|" shows a separator as
        // an entry of its own, and "main|glued|" shows that there was none.
        joined += text + "|";
    }
    return joined;
}

struct WalkCase {
    const char* name;
    // The text of a whole magic file; the number of ">" before an offset gives the level of a
    // continuation.
    const char* magic;
    std::string bytes;
    const char* printed; // each result text followed by "|"
};

// Bytes past a string's NUL are part of the case, so they are built with their length.
std::string bytesOf(const char* text, std::size_t length) {
    return std::string(text, length);
}

TEST(MagicReaderTest, RulesWalkByLevelSeparatorAndContinuation) {
    // A matching main rule ends the walk if it prints something or has no continuations. One that
    // prints nothing and whose continuations all fail gives way to the next. For an indirect
    // offset, (2.b-1) on "IX\x06..Z" reads 6 at index 2, takes off 1 and tests index 5, the "Z";
    // with -10 the result is -4, and the rule fails. A value must fit whole: a long at offset 1 of
    // four bytes would need index 4. The masked long "ABCx" is 0x41424378, and with 0xffffff00 it
    // becomes 0x41424300.
    const std::vector<WalkCase> cases = {
        {"main then a continuation, with a separator", "0 string AB main\n>2 byte 0x43 level1\n",
         "ABCD", "main| |level1|"},
        {"no separator before a \\b description", "0 string AB main\n>2 byte 0x43 \\bglued\n",
         "ABCD", "main|glued|"},
        {"a main rule whose continuations fail gives way to the next",
         "0 string AB\n>2 byte 0x58 never\n0 string A second\n", "ABCD", "second|"},
        {"a deeper continuation is skipped while its parent failed",
         "0 string AB\n>2 byte 0x58 x1\n>>3 byte 0x44 skipped\n>2 byte 0x43 c1\n", "ABCD", "c1|"},
        {"a silent continuation opens the next level",
         "0 string AB\n>2 byte 0x43\n>>3 byte 0x44 deep\n", "ABCD", "deep|"},
        {"a main rule printing nothing with no continuations ends the walk",
         "0 string AB\n0 string A later\n", "ABCD", ""},
        {"no rule matches: the text tests decide", "0 string ZZ never\n", "ABCD", ""},
        {"indirect offset, byte with negative addend", "0 string IX\n>(2.b-1) string Z found\n",
         bytesOf("IX\x06..Z", 6), "found|"},
        {"indirect offset, short read as the rule's type",
         "0 string IX\n>(2.s+0) leshort 0x5a5a found\n", bytesOf("IX\x05\x00.ZZ", 7), "found|"},
        {"indirect offset below the start fails", "0 string IX\n>(2.b-10) byte x never\n",
         bytesOf("IX\x06..Z", 6), ""},
        {"indirect offset past the end fails", "0 string IX\n>(2.l+0) byte x never\n",
         bytesOf("IX\xff\xff\xff\x7f", 6), ""},
        {"indirect addend that overflows fails",
         "0 string IX\n>(2.b+9223372036854775807) byte x never\n", bytesOf("IX\x06..Z", 6), ""},
        {"negative offset fails", "-1 byte x never\n", "ABCD", ""},
        {"mask on a big-endian long", "0 belong&0xffffff00 0x41424300 masked\n", "ABCx", "masked|"},
        {"short value near the end of a short block", "2 string CD near-end\n", "ABCD",
         "near-end|"},
        {"a long one byte too close to the end", "1 belong x too-far\n", "ABCD", ""},
        {"sign-extended byte compared and printed", "0 byte -1 signed=%d\n", "\xff", "signed=-1|"},
        {"unsigned byte", "0 ubyte >127 unsigned=%u\n", "\xff", "unsigned=255|"},
        {"little-endian long in hex", "0 lelong x n=%x\n", "\x01\x02\x03\x04", "n=4030201|"},
        {"big-endian short", "0 beshort 0x4142 AB\n", "AB", "AB|"},
        {"string relation shows the rule's own string", "0 string ABC got-%s\n", "ABCD",
         "got-ABC|"},
        {"string greater than", "0 string >AB after-%s\n", "AC", "after-AC|"},
        {"string cut at its first line feed", "0 string A\\nB never\n", "A\nB", ""},
        {"not-equal relation", "0 byte !0x41 not-A\n", "B", "not-A|"},
        {"bits set and bits clear", "0 byte &0x03 both\n0 byte ^0x80 clear\n", "\x07", "both|"},
        {"date shown as decimal seconds", "0 ledate x t=%s\n", bytesOf("\x10\x00\x00\x00", 4),
         "t=16|"},
        {"escapes in a string value", "0 string \\x41\\102\\t tab\n", "AB\t", "tab|"},
        {"a percent sign by itself", "0 string A 100%%\n", "A", "100%|"},
    };
    for (const WalkCase& c : cases) {
        // Each case gets a fresh file, so rules of one case cannot match in another.
        const auto rules = read(c.magic);
        EXPECT_EQ(printed(*rules, c.bytes), c.printed) << c.name;
    }
}

TEST(MagicReaderTest, ValueOfXMatchesAnythingWithBoink) {
    // With the relation written out, the value "x" still means any value: "Q" matches although it
    // is another letter.
    const auto rules = read("0 string =x boink\n");
    // The message comes from the walk and not from reading, so it is not in rules->errors and
    // needs a capture of its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed(*rules, "Q"), "boink|");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BOINK"), std::string::npos);
}

struct LineCase {
    const char* name;
    std::string magic;
    // The number of rules kept, which includes those reported as invalid: a bad line usually costs
    // its faulty part and not its place in the list.
    std::size_t rules;
    const char* error; // a text standard error holds, or empty for none
};

TEST(MagicReaderTest, LinesAreReadSkippedOrReported) {
    // "0 string A " has 11 characters, so this line has 251. The case of exactly 199 uses 188
    // letters after the same start.
    const std::string longLine = "0 string A " + std::string(240, 'd') + "\n";
    // The two length cases mark the border: after a line of 199 characters the second rule is
    // still read, while an over-long line ends the reading and leaves one rule. A leading blank
    // makes a line be skipped, but a leading tab does not. The refused descriptions are those
    // whose conversions do not suit the rule's type, or that hold two conversions, a star, a huge
    // width or a lone percent sign.
    const std::vector<LineCase> cases = {
        {"comment, empty line and leading blank skipped", "# c\n\n 0 string A x\n", 0, ""},
        {"leading tab parsed", "\t0 string A tab\n", 1, ""},
        {"an over-long line is read and ends reading", longLine + "0 string B second\n", 1, ""},
        {"a line of exactly 199 characters is not over-long",
         "0 string A " + std::string(188, 'd') + "\n0 string B second\n", 2, ""},
        {"offset invalid, the rule kept", "abc string A x\n", 1, "offset abc string A x invalid"},
        {"indirect offset type invalid", "0 byte 1\n>(2.q) byte 1 d\n", 2,
         "indirect offset type q invalid"},
        {"missing parenthesis", "0 byte 1\n>(2.b byte 1 d\n", 2, "missing ')' in indirect offset"},
        {"an unknown type keeps its half-filled rule", "0 bogus 1 never\n", 1,
         "type bogus 1 never invalid"},
        {"a string value over 63 bytes", "0 string " + std::string(70, 'v') + " long\n", 1,
         "string too long: "},
        {"two conversions refused", "0 string A %s%s\n", 1, "description %s%s invalid"},
        {"%n refused", "0 byte x %n\n", 1, "description %n invalid"},
        {"a number conversion on a string refused", "0 string A %d\n", 1, "description %d invalid"},
        {"a string conversion on a number refused", "0 byte x %s\n", 1, "description %s invalid"},
        {"a star width refused", "0 byte x %*d\n", 1, "description %*d invalid"},
        {"a huge width refused", "0 byte x %99999d\n", 1, "description %99999d invalid"},
        {"a lone percent refused", "0 byte x 5%\n", 1, "description 5% invalid"},
    };
    for (const LineCase& c : cases) {
        const auto rules = read(c.magic);
        EXPECT_EQ(rules->file->rules().size(), c.rules) << c.name;
        // An empty text needs its own branch: find("") succeeds on any string, so it could not
        // show that nothing was reported.
        if (*c.error == '\0') {
            EXPECT_EQ(rules->errors, "") << c.name;
        } else {
            EXPECT_NE(rules->errors.find(c.error), std::string::npos)
                << c.name << ": " << rules->errors;
        }
    }
}

// A refused description is emptied, but its rule stays and still matches. As a main rule without
// continuations it then ends the walk, so "fallback" is never printed.
TEST(MagicReaderTest, RefusedDescriptionsPrintNothing) {
    const auto rules = read("0 string A %s%s\n0 string A fallback\n");
    ASSERT_EQ(rules->file->rules().size(), 2u);
    EXPECT_EQ(rules->file->rules()[0].description, "");
    EXPECT_EQ(printed(*rules, "A"), "");
}

// A line with an unknown type keeps its place and its line number but matches nothing, so the walk
// goes on to the next rule. This is the opposite of a refused description, which stops it.
TEST(MagicReaderTest, HalfReadRulesKeepWhatTheyHad) {
    const auto rules = read("0 bogus 1 never\n0 string A after\n");
    ASSERT_EQ(rules->file->rules().size(), 2u);
    EXPECT_EQ(rules->file->rules()[0].type, ZTK::kMagicUnknown);
    EXPECT_EQ(rules->file->rules()[0].lineNumber, 1);
    EXPECT_EQ(printed(*rules, std::string(100, 'A')), "after|");
}

TEST(MagicReaderTest, LongLinesAndDescriptionsAreCut) {
    const auto rules = read("0 string A " + std::string(240, 'd') + "\n");
    ASSERT_EQ(rules->file->rules().size(), 1u);
    // Of the 240 letters 49 remain. That is less than the line bound leaves, so the description
    // has a limit of its own.
    EXPECT_EQ(rules->file->rules()[0].description, std::string(49, 'd'));
}

TEST(MagicReaderTest, TrailingWhiteSpaceStaysInTheDescription) {
    const auto rules = read("0 string A text/html \r\n");
    ASSERT_EQ(rules->file->rules().size(), 1u);
    // Only the line feed ends a line. The blank and the carriage return before it become part of
    // the description, so a magic file with CRLF line ends yields type names that end in "\r".
    EXPECT_EQ(rules->file->rules()[0].description, "text/html \r");
}

TEST(MagicReaderTest, UnreadableFileGivesNoRules) {
    testing::internal::CaptureStderr();
    const ZTK::FileTypeImpl file("/nonexistent/magic");
    // A missing file is not reported; the empty rule list is the only sign of it. The ruleless
    // detectors in the tests rely on this.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(file.rules().empty());
}

} // namespace

namespace {

// No bytes at all, as an empty buffer passes them (a null pointer): nothing is read.
TEST(MagicReaderTest, NoBytesAreReadSafely) {
    // A string rule with the value "x" matches even when there is nothing to compare, and %s then
    // prints an empty text, which leaves "any-".
    const auto rules = read("0 string x any-%s\n");
    ZTK::MagicContext context;
    context.rules = &rules->file->rules();
    // Called directly, because printed() passes the data pointer of a string, which is not null
    // even for an empty one.
    EXPECT_EQ(ZTK::tryit(context, nullptr, 0, ZTK::Decoding::Never), 1);
    EXPECT_EQ(context.results, std::vector<std::string>{"any-"});
    EXPECT_EQ(ZTK::Magic("/nonexistent/magic").type(nullptr, nullptr, 0), "text/plain");
    testing::internal::CaptureStderr();
    // No bytes without an encoding count as plain text, but the label "gzip" calls for a stream,
    // and an empty one cannot be decoded.
    EXPECT_EQ(ZTK::Magic("/nonexistent/magic").type("gzip", nullptr, 0), "compressed_error");
    // The text is dropped on purpose: the capture only keeps the decoder's note out of the test
    // output, and it must be ended before another can start.
    testing::internal::GetCapturedStderr();
}

} // namespace
