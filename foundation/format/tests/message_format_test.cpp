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

TEST(MessageFormatTest, TranslationsMustUseTheKeysArguments) {
    struct Case {
        const char* key;
        const char* translation;
        bool accepted;
    };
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
