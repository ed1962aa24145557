/*
 * Checks that the boxed booleans are property list booleans, distinct from the number 1, and which
 * texts read as true.
 */
#include "foundation/categories/number_extensions.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(NSNumberExtensions, BooleansAreBooleansNotNumbers) {
    EXPECT_EQ(NSNumberExtensions::booleanTrue(), pl::Value(true));
    EXPECT_EQ(NSNumberExtensions::booleanFalse(), pl::Value(false));
    EXPECT_NE(NSNumberExtensions::booleanTrue(), pl::Value(1));
}

TEST(NSNumberExtensions, BooleanForStringValue) {
    // The whole text must match, case aside: "yes please", " true" with its leading space, "11"
    // and "Y" are all false, though boolForKey would accept some of their like.
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"true", true},   {"TRUE", true}, {"YES", true},  {"yes", true},
        {"On", true},     {"on", true},   {"1", true},    {"yes please", false},
        {" true", false}, {"tru", false}, {"0", false},   {"11", false},
        {"no", false},    {"", false},    {"off", false}, {"Y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NSNumberExtensions::booleanForStringValue(c.text), pl::Value(c.expected))
            << '"' << c.text << '"';
    }
}

} // namespace
} // namespace tavrel
