#include "web/engine/string_util.h"

#include <clocale>
#include <gtest/gtest.h>

namespace {

using namespace ZTK;

TEST(StringUtil, WhiteSpaceTrimming) {
    const struct {
        const char* text;
        const char* strip;
        const char* reverseStrip;
        const char* trim;
    } cases[] = {
        {"  ", "  ", "  ", ""},
        {" a ", "a", " a", "a"},
        {"", "", "", ""},
        {"\t\r\nx y\r\n", "x y", "\t\r\nx y", "x y"},
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtil::strip(c.text), c.strip) << c.text;
        EXPECT_EQ(StringUtil::reverseStrip(c.text), c.reverseStrip) << c.text;
        EXPECT_EQ(StringUtil::trim(c.text), c.trim) << c.text;
    }
}

TEST(StringUtil, LowerCasingIsByteWiseInTheCLocale) {
    // A Latin-1 locale would lower-case 0xC4; the engine's result must not depend on it.
    const char* previous = std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string mixed = "Content-TYPE \xc4\xd6";
    EXPECT_EQ(StringUtil::toLower(mixed), "content-type \xc4\xd6");
    std::string inPlace = mixed;
    StringUtil::inPlaceLowerCase(inPlace);
    EXPECT_EQ(inPlace, "content-type \xc4\xd6");
    if (previous != nullptr) {
        std::setlocale(LC_CTYPE, "C");
    }
    EXPECT_TRUE(StringUtil::caseInsensitiveEquals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(StringUtil::caseInsensitiveEquals("Content-Length", "content-length "));
    EXPECT_TRUE(StringUtil::caseInsensitiveContains("text/HTML; charset", "html"));
    EXPECT_FALSE(StringUtil::caseInsensitiveContains("text/plain", "html"));
}

TEST(StringUtil, DumpAndNumbers) {
    EXPECT_EQ(StringUtil::dump(std::string("\x00\xff\x41", 3)), "00 ff 41");
    EXPECT_EQ(StringUtil::dump(std::string(17, 'A')),
              "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41\n41");
    EXPECT_EQ(StringUtil::dump(""), "");
    EXPECT_EQ(StringUtil::int2str(-42), "-42");
    EXPECT_EQ(StringUtil::int2str(2147483647), "2147483647");
}

TEST(HTTPUtil, CharacterClassesCompareBytesUnsigned) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(HTTPUtil::isWhiteSpace(c), b == 9 || b == 10 || b == 13 || b == 32) << b;
        EXPECT_EQ(HTTPUtil::isLineFeed(c), b == 10) << b;
        EXPECT_EQ(HTTPUtil::isCarriageReturn(c), b == 13) << b;
    }
}

} // namespace
