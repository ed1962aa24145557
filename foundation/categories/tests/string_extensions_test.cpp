#include "foundation/categories/string_extensions.h"

#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <uuid/uuid.h>

namespace tavrel {
namespace {

TEST(NSStringExtensions, StringWithUUIDIsANewCanonicalUUID) {
    const std::string first = NSStringExtensions::stringWithUUID();
    const std::string second = NSStringExtensions::stringWithUUID();
    const std::regex canonical(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first, canonical)) << first;
    EXPECT_NE(first, second);
    uuid_t parsed;
    EXPECT_EQ(uuid_parse(first.c_str(), parsed), 0);
}

TEST(NSStringExtensions, UnsignedLongLongValue) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::uint64_t expected;
    } cases[] = {
        {"123abc", 123},
        {"abc", 0},
        {"", 0},
        {"  42", 42},
        {"\t\n7 apples", 7},
        {"00012", 12},
        {"1 2", 1},
        {"-5", 0},
        {"+5", 0},
        {"18446744073709551615", kMax},
        {"18446744073709551616", kMax},
        {"99999999999999999999999", kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NSStringExtensions::unsignedLongLongValue(c.text), c.expected)
            << '"' << c.text << '"';
    }
}

} // namespace
} // namespace tavrel
