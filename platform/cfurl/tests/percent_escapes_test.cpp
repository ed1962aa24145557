/*
 * Pins the exact output of both conversions, including multi-byte characters, a caller's own kept
 * characters, and texts cut off inside an escape.
 */
#include "platform/cfurl/percent_escapes.h"

#include <gtest/gtest.h>

namespace tavrel::cfurl {
namespace {

TEST(PercentEscapes, EscapingKeepsTheURLCharactersAndEscapesTheRest) {
    EXPECT_EQ(addingPercentEscapes("a b/c%d;e"), "a%20b/c%25d;e");
    EXPECT_EQ(addingPercentEscapes("\xc3\xa9?#"), "%C3%A9%3F%23");
    EXPECT_EQ(addingPercentEscapes("\xc3\xa9?#", "?#"), "%C3%A9?#");
}

TEST(PercentEscapes, ReplacingRefusesOrKeepsABrokenEscape) {
    // Each row holds one text with its expected result in both modes; the two differ just where an
    // escape is broken.
    const struct {
        const char* text;
        std::optional<std::string> refused;
        std::string kept;
    } cases[] = {
        {"my%20share%2fsub", "my share/sub", "my share/sub"},
        {"%C3%a9", "\xc3\xa9", "\xc3\xa9"},
        {"100%", std::nullopt, "100%"},
        {"%2", std::nullopt, "%2"},
        {"%zz%41", std::nullopt, "%zzA"},
        {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Called without a mode on purpose, which also pins Refuse as the default.
        EXPECT_EQ(replacingPercentEscapes(c.text), c.refused) << c.text;
        EXPECT_EQ(replacingPercentEscapes(c.text, BrokenEscape::Keep), c.kept) << c.text;
    }
}

} // namespace
} // namespace tavrel::cfurl
