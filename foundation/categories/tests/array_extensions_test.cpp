/*
 * Checks objectsForKeyPath on one mixed array of dictionaries and plain values. Each table row
 * pairs a key path with the whole expected result, so values and positions are compared together.
 */
#include "foundation/categories/array_extensions.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(NSArrayExtensions, ObjectsForKeyPathKeepPositions) {
    const pl::Array array = {
        pl::Dictionary{{"threat", pl::Dictionary{{"name", "Test.Threat.A"}}}, {"id", 1}},
        pl::Dictionary{{"threat", pl::Dictionary{{"name", 7}}}},
        pl::Dictionary{{"threat", "flat"}},
        pl::Value("not a dictionary"),
        pl::Dictionary{{"other", 3}},
    };
    struct Case {
        const char* keyPath;
        pl::Array expected;
    };
    // An element whose path leads nowhere leaves an empty value in its slot, so each result has
    // five entries. With "threat.name" the third element stops at the text "flat", which has no
    // keys, and its slot is empty.
    const Case cases[] = {
        {"threat.name", {pl::Value("Test.Threat.A"), pl::Value(7), {}, {}, {}}},
        {"threat",
         {pl::Dictionary{{"name", "Test.Threat.A"}},
          pl::Dictionary{{"name", 7}},
          pl::Value("flat"),
          {},
          {}}},
        {"id", {pl::Value(1), {}, {}, {}, {}}},
        {"threat.name.deeper", {{}, {}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NSArrayExtensions::objectsForKeyPath(array, c.keyPath), c.expected) << c.keyPath;
    }
    EXPECT_EQ(NSArrayExtensions::objectsForKeyPath({}, "a"), pl::Array{});
}

} // namespace
} // namespace tavrel
