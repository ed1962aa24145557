/*
 * Checks boolForKey by putting a value under "flag" in a one-entry dictionary and reading it back
 * as a boolean. A table drives the loop, and a last check shows that a missing key reads as false.
 */
#include "foundation/categories/dictionary_extensions.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace tavrel {
namespace {

TEST(NSDictionaryExtensions, BoolForKey) {
    // Texts count by how they begin after white space, so "7 days" is true; "on" is false here
    // although booleanForStringValue takes it as true. Numbers are true unless zero, even 0.5 or
    // one too large for a signed 64-bit integer. Containers, dates and data are false whatever
    // they hold.
    const struct {
        const char* why;
        pl::Value value;
        bool expected;
    } cases[] = {
        {"text YES", pl::Value("YES"), true},
        {"text yes after white space", pl::Value(" \tyes"), true},
        {"text true", pl::Value("true"), true},
        {"text T", pl::Value("T"), true},
        {"text starting with 7", pl::Value("7 days"), true},
        {"text 0", pl::Value("0"), false},
        {"text NO", pl::Value("NO"), false},
        {"text on", pl::Value("on"), false},
        {"empty text", pl::Value(""), false},
        {"boolean true", pl::Value(true), true},
        {"boolean false", pl::Value(false), false},
        {"number 0", pl::Value(0), false},
        {"number -3", pl::Value(-3), true},
        {"number beyond INT64_MAX", pl::Value(std::numeric_limits<std::uint64_t>::max()), true},
        {"real 0", pl::Value(0.0), false},
        {"real 0.5", pl::Value(0.5), true},
        {"date", pl::Value(pl::Date{1.0}), false},
        {"array", pl::Value(pl::Array{true}), false},
        {"dictionary", pl::Value(pl::Dictionary{{"flag", true}}), false},
        {"data", pl::Value(pl::Data{1}), false},
    };
    for (const auto& c : cases) {
        const pl::Dictionary dictionary = {{"flag", c.value}};
        EXPECT_EQ(NSDictionaryExtensions::boolForKey(dictionary, "flag"), c.expected) << c.why;
    }
    EXPECT_FALSE(NSDictionaryExtensions::boolForKey(pl::Dictionary{{"other", true}}, "flag"));
}

} // namespace
} // namespace tavrel
