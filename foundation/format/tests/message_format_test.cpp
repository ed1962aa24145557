/*
 * Checks the formatter through tables of formats, arguments and expected texts. The strict tests
 * expect no text at all for a bad format or argument, while the lenient ones expect the exact text
 * shown instead. The last table pairs keys with translations and expects acceptance only when both
 * use the same arguments as the same kinds.
 */
#include "foundation/format/message_format.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(MessageFormatTest, FillsTheDaemonsSpecifiers) {
    struct Case {
        std::string format;
        std::vector<FormatArgument> arguments;
        std::optional<std::string> text;
    };
    using S = std::string_view;
    using N = std::int64_t;
    // The second "[0x%08lx]" case passes a negative 32-bit code widened to 64 bits, so it fails if
    // the cut to 32 bits in hex output is lost. "%q" has no text because q is read as a length
    // modifier and no conversion follows it.
    const std::vector<Case> cases = {
        {"Version %1$@, %2$02d %3$@ %4$04d",
         {S("5.1"), N(7), S("March"), N(2026)},
         "Version 5.1, 07 March 2026"},
        {"%2$@ %1$@", {S("one"), S("two")}, "two one"},
        {"[0x%08lx]", {N(0)}, "[0x00000000]"},
        {"[0x%08lx]", {N(static_cast<std::int32_t>(0x80040231u))}, "[0x80040231]"},
        {"%s and %d", {S("text"), N(-5)}, "text and -5"},
        {"100%% sure", {}, "100% sure"},
        {"%9$d", {N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8), N(9)}, "9"},
        {"%d", {}, std::nullopt},
        {"%@", {N(1)}, std::nullopt},
        {"%d", {S("x")}, std::nullopt},
        {"%q", {N(1)}, std::nullopt},
        {"tail %", {}, std::nullopt},
        {"%0$@", {S("x")}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatMessage(c.format, c.arguments), c.text) << c.format;
    }
}

// Formats the program cannot vet: whatever the format and arguments, a text and never a crash.
TEST(MessageFormatTest, FillFormatAlwaysGivesText) {
    struct Case {
        std::string format;
        std::vector<FormatArgument> arguments;
        std::string text;
    };
    using S = std::string_view;
    using N = std::int64_t;
    using R = double;
    const FormatArgument absent = std::monostate{};
    // Some results need a trace. 1.25 gives "1.2" because it is an exact tie, which rounds to the
    // even digit. "%99999d" exceeds the width limit and stays as written. In the last case the
    // arguments "%s" and "%n" come out unchanged, which shows that inserted text is not parsed
    // again, and the six specifiers without an argument add nothing.
    const std::vector<Case> cases = {
        {"%@ in %@", {S("Documents"), S("/Users/bob")}, "Documents in /Users/bob"},
        {"%@ %C %@", {S("Scan"), N(0x2014), S("Tavrel")}, "Scan \u2014 Tavrel"},
        {"Copied: %1$2.1f of %2$2.1f%3$@", {R(1.25), R(10), S(" MB")}, "Copied: 1.2 of 10.0 MB"},
        {"scanning%02d", {N(7)}, "scanning07"},
        {"%ld threats", {N(12)}, "12 threats"},
        {"%2$s then %1$@", {S("a"), S("b")}, "b then a"},
        // An absent value or a missing argument fills nothing.
        {"Exception: %@", {absent}, "Exception: "},
        {"Scan %d items in %@", {N(3)}, "Scan 3 items in "},
        {"%@ and %@", {}, " and "},
        // Placeholders the filler does not know stay as text.
        {"%K like[cd] %@", {S("path"), S("x")}, "%K like[cd] path"},
        {"a%2Fb", {S("x")}, "a%2Fb"},
        {"tail %", {}, "tail %"},
        {"%0$@ %n %p", {S("x")}, "%0$@ %n %p"},
        {"%99999d", {N(1)}, "%99999d"},
        {"100%% sure", {}, "100% sure"},
        // Arguments of another kind show as what they are.
        {"%d files", {S("many")}, "many files"},
        {"%@", {N(42)}, "42"},
        {"%@", {R(0.5)}, "0.5"},
        {"%2.1f", {N(3)}, "3.0"},
        {"%C", {S("x")}, "x"},
        {"%C", {N(0xD800)}, "\ufffd"},
        {"%s%s%s%s%s%s%s%s", {S("%s"), S("%n")}, "%s%n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fillFormat(c.format, c.arguments), c.text) << c.format;
    }
    // An empty optional goes through formatArgument() as an absent value, hence the empty
    // brackets.
    const std::optional<std::string> none;
    EXPECT_EQ(fillFormatWith("[%@] %d %2.1f", none, 5, 0.25), "[] 5 0.2");
}

TEST(MessageFormatTest, TranslationsMustUseTheKeysArguments) {
    struct Case {
        const char* key;
        const char* translation;
        bool accepted;
    };
    // "%@ %2$@" is refused because it needs a second argument that its key does not use. "[%1$x]"
    // matches "[0x%08lx]" because both read the first argument as a number, and width and literal
    // text do not count.
    const Case cases[] = {
        {"Version %1$@, %2$02d %3$@ %4$04d", "%2$02d. %3$@ %4$04d, Version %1$@", true},
        {"Could not scan %@", "Konnte %1$@ nicht prüfen", true},
        {"Could not scan %@", "Konnte nicht prüfen", false},
        {"Could not scan %@", "Konnte %d nicht prüfen", false},
        {"Could not scan %@", "%@ %2$@", false},
        {"On-access scanner started", "Zugriffsscanner gestartet", true},
        {"On-access scanner started", "Scanner %s", false},
        {"[0x%08lx]", "[%1$x]", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameSpecifiers(c.key, c.translation), c.accepted) << c.translation;
    }
}

} // namespace
} // namespace tavrel
