/*
 * Pins down how UTF-8 is validated, repaired, decoded, encoded and cut to a length. One table
 * sends each text through both the validity check and the replacement, so the two must agree on
 * what is malformed. The encoder is tested by decoding its output, and each cut prefix goes back
 * through the validity check.
 */
#include "platform/plist/utf8.h"

#include <gtest/gtest.h>

namespace {

// Each text with whether it is well-formed and what the "?" replacement makes of it.
TEST(Utf8, TellsWellFormedTextAndReplacesEveryByteOfWhatIsNot) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        std::string replaced;
    } cases[] = {
        {"empty", "", true, ""},
        {"ASCII with NUL and DEL", std::string("a\0\x7f", 3), true, std::string("a\0\x7f", 3)},
        {"two bytes", "caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac", true, "\xe2\x82\xac"},
        {"four bytes", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"the last code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, "????"},
        {"overlong two bytes", "\xc0\xaf", false, "??"},
        {"overlong three bytes", "\xe0\x80\xaf", false, "???"},
        {"overlong four bytes", "\xf0\x80\x80\xaf", false, "????"},
        {"surrogate", "a\xed\xa0\x80z", false, "a???z"},
        {"lone continuation", "\x80x", false, "?x"},
        {"no lead of five bytes", "\xf8\x88\x80\x80\x80", false, "?????"},
        {"cut at the end", "ok\xe2\x82", false, "ok??"},
        {"cut by the next lead", "\xe2\x82\xc3\xa9", false, "??\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pl::isValidUtf8(c.text), c.valid) << c.what;
        EXPECT_EQ(pl::replaceInvalidUtf8(c.text), c.replaced) << c.what;
    }
}

TEST(Utf8, DecodesTheCharacterAtAnOffset) {
    // The characters start at offsets 0 and 1, and the text ends at 4.
    const std::string text = "a\xe2\x82\xac";
    EXPECT_EQ(pl::decodeUtf8(text, 0)->codePoint, 'a');
    EXPECT_EQ(pl::decodeUtf8(text, 1)->codePoint, 0x20ACu);
    EXPECT_EQ(pl::decodeUtf8(text, 1)->length, 3u);
    EXPECT_FALSE(pl::decodeUtf8(text, 2)) << "inside a character";
    EXPECT_FALSE(pl::decodeUtf8(text, 4)) << "at the end";
}

TEST(Utf8, EncodingReadsBackAsTheSameCodePoint) {
    // These values sit at the edges of the encoded lengths: 7FF is the last with two bytes, 800
    // the first with three, 10000 the first with four and 10FFFF the last code point.
    for (const std::uint32_t codePoint : {0x41u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
        std::string text;
        pl::appendUtf8(text, codePoint);
        const auto character = pl::decodeUtf8(text, 0);
        ASSERT_TRUE(character) << codePoint;
        EXPECT_EQ(character->codePoint, codePoint);
        EXPECT_EQ(character->length, text.size());
    }
}

} // namespace

// A field keeps the whole characters that fit: a cut never leaves the lead bytes of a character
// without the rest, and a text that fits is kept whole.
TEST(Utf8, PrefixLengthCutsOnlyAtCharacterStarts) {
    // Characters start at 0, 1, 3 and 6, and the text ends at 10. A limit of 5 keeps 3 bytes,
    // because the euro sign would need 6.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a, e-acute, euro, emoji
    const struct {
        std::size_t limit;
        std::size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},   {5, 3},
                 {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {64, 10}};
    for (const auto& c : cases) {
        const std::size_t kept = pl::utf8PrefixLength(text, c.limit);
        EXPECT_EQ(kept, c.kept) << "limit " << c.limit;
        EXPECT_TRUE(pl::isValidUtf8(std::string_view(text).substr(0, kept))) << "limit " << c.limit;
    }
}
