/*
 * Checks the engine's text helpers at their edges: letters outside ASCII, null pointers, and
 * lengths at and just over a limit. Case handling must touch only A to Z and a to z, whatever the
 * locale.
 */
#include "enginehost/engine_platform.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not its size.
int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(EngineStringFunctions, CaseInsensitiveCompareIsAsciiOnly) {
    // A null on either side gives 1, so swapping the arguments does not flip the sign there. '['
    // and '{' are 32 apart like a letter pair, but must stay different.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABD", -1},  {"abc", "ABC", 0}, {"ABC", "abc", 0}, {"ab", "abc", -1},
        {"abc", "ab", 1},    {"", "", 0},       {nullptr, "a", 1}, {"a", nullptr, 1},
        {"\xe9", "\xc9", 1}, // Latin-1 e-acute and E-acute are different letters here
        {"[", "{", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(VENG_stricmp(c.a, c.b)), c.sign)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    }
}

TEST(EngineStringFunctions, CaseMappingMovesOnlyAsciiLetters) {
    // -23 is the byte 0xe9 held in a signed char; such values must come back unchanged.
    struct Case {
        int in;
        int lower;
        int upper;
    } cases[] = {
        {'A', 'a', 'A'},    {'z', 'z', 'Z'}, {'@', '@', '@'}, {'[', '[', '['},
        {0xc9, 0xc9, 0xc9}, {-23, -23, -23}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TAVREL_tolower(c.in), c.lower) << c.in;
        EXPECT_EQ(TAVREL_toupper(c.in), c.upper) << c.in;
    }
    // An array, not a literal, because the text is changed in place.
    char text[] = "MiXeD\xc9 42";
    EXPECT_EQ(VENG_strlwr(text), text);
    EXPECT_STREQ(text, "mixed\xc9 42");
    EXPECT_EQ(VENG_strlwr(nullptr), nullptr);
}

TEST(EngineStringFunctions, BoundedCopyAlwaysTerminates) {
    struct Case {
        const char* source;
        size_t n;
        const char* expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"abc", 0, ""},
        {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        char destination[8];
        std::memset(destination, '#', sizeof destination);
        EXPECT_EQ(copyTstringMaxBytes(destination, c.source, c.n), destination);
        EXPECT_STREQ(destination, c.expected);
        // n does not count the terminator: "abcdef" with 3 writes four bytes, so index 4 must
        // still hold '#'. For "ab" with 5 this also shows that the rest is not padded with zeros.
        EXPECT_EQ(destination[std::strlen(c.expected) + 1], '#') << "wrote past the terminator";
    }
    EXPECT_EQ(copyTstringMaxBytes(nullptr, "abc", 3), nullptr);
}

// Frees with std::free, which the C-style heap copies need instead of delete.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using HeapText = std::unique_ptr<char, FreeText>;

TEST(EngineStringFunctions, HeapCopyHoldsAtMost65534Bytes) {
    const std::string longest(65534, 'x');
    HeapText copy(TCHAR_makeTCHAR(longest.c_str()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), longest.c_str());
    EXPECT_EQ(std::string(copy.get()), longest);

    // One byte over the limit gives null, not a shortened copy.
    const std::string tooLong(65535, 'x');
    EXPECT_EQ(HeapText(TCHAR_makeTCHAR(tooLong.c_str())), nullptr);
    EXPECT_EQ(HeapText(TCHAR_makeTCHAR(nullptr)), nullptr);
    EXPECT_STREQ(HeapText(TCHAR_makeTCHAR("")).get(), "");
}

} // namespace
