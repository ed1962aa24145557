/*
 * Pins down the contract of Value, the variant type that holds a property list. The tests cover
 * which type each constructor picks, how typed access answers for a different type, when two
 * values are equal and how null grows into a container. Most of them build a value and read it
 * back through the if... accessors, which report a mismatch as nullopt or nullptr and convert
 * nothing.
 */
#include "platform/plist/value.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace pl {
namespace {

// The row with a string literal guards a trap of the language: a pointer converts to bool in
// preference to std::string, so without a fitting constructor "text" would become a boolean.
TEST(ValueTest, EachConstructorMakesItsType) {
    const struct {
        Value value;
        Type type;
    } cases[] = {
        {Value(), Type::Null},
        {Value(nullptr), Type::Null},
        {Value(true), Type::Boolean},
        {Value(5), Type::Integer},
        {Value(5u), Type::Integer},
        {Value(std::int8_t{-3}), Type::Integer},
        {Value(std::numeric_limits<std::uint64_t>::max()), Type::Integer},
        {Value(2.5), Type::Real},
        {Value("text"), Type::String},
        {Value(std::string("text")), Type::String},
        {Value(std::string_view("text")), Type::String},
        {Value(Data{1, 2}), Type::Data},
        {Value(Date{1.0}), Type::Date},
        {Value(Array{}), Type::Array},
        {Value(Dictionary{}), Type::Dictionary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.type(), c.type);
    }
}

TEST(ValueTest, CheckedAccessAnswersOnlyForItsOwnType) {
    const Value number(7);
    EXPECT_EQ(number.ifInteger(), 7);
    EXPECT_EQ(number.ifBool(), std::nullopt);
    EXPECT_EQ(number.ifReal(), std::nullopt);
    EXPECT_EQ(number.ifString(), nullptr);
    EXPECT_EQ(number.ifData(), nullptr);
    EXPECT_EQ(number.ifDate(), std::nullopt);
    EXPECT_EQ(number.ifArray(), nullptr);
    EXPECT_EQ(number.ifDictionary(), nullptr);
    EXPECT_EQ(number.find("key"), nullptr);

    // Booleans and integers stay apart in both directions, although C++ would convert either one
    // to the other.
    const Value flag(true);
    EXPECT_EQ(flag.ifBool(), true);
    EXPECT_EQ(flag.ifInteger(), std::nullopt);
    EXPECT_EQ(Value(1.0).ifInteger(), std::nullopt);
}

TEST(ValueTest, IntegersKeepTheirFullRange) {
    // ifInteger() and ifUnsigned() overlap from 0 to INT64_MAX. Outside that range one of them
    // answers nullopt instead of wrapping, so the largest unsigned value never reads as -1.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kUnsignedMax = std::numeric_limits<std::uint64_t>::max();

    EXPECT_EQ(Value(kMin).ifInteger(), kMin);
    EXPECT_EQ(Value(kMin).ifUnsigned(), std::nullopt);
    EXPECT_EQ(Value(-1).ifUnsigned(), std::nullopt);
    EXPECT_EQ(Value(kMax).ifUnsigned(), static_cast<std::uint64_t>(kMax));
    EXPECT_EQ(Value(kUnsignedMax).ifUnsigned(), kUnsignedMax);
    EXPECT_EQ(Value(kUnsignedMax).ifInteger(), std::nullopt);
}

TEST(ValueTest, EqualityFollowsPropertyListRules) {
    // The signedness of the C++ argument does not count, only the number does.
    EXPECT_EQ(Value(5), Value(5u));
    EXPECT_EQ(Value(std::uint64_t{1} << 63), Value(std::uint64_t{1} << 63));
    // Both have the same 64 bits, all ones, so comparing the stored bits alone would call them
    // equal.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(false), Value(0));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(), Value(false));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ(Value(Array{1, "a", true}), Value(Array{1, "a", true}));
    EXPECT_NE(Value(Array{1, true}), Value(Array{1, 1}));
    EXPECT_EQ(Value(Dictionary{{"a", 1}}), Value(Dictionary{{"a", 1u}}));
    EXPECT_NE(Value(Dictionary{{"a", 1}}), Value(Dictionary{{"b", 1}}));
}

TEST(ValueTest, CopiesAreDeep) {
    // The changes go to the copy after it is made. If the two shared storage, the original's list
    // would have two elements and a "name".
    Value original;
    original["list"].push_back(1);
    Value copy = original;
    copy["list"].push_back(2);
    copy["name"] = "copy";
    EXPECT_EQ(original.find("list")->ifArray()->size(), 1u);
    EXPECT_EQ(original.find("name"), nullptr);
    EXPECT_NE(original, copy);
}

TEST(ValueTest, BuildersTurnNullIntoContainers) {
    // Starts as null; each [] on a null value makes a dictionary, so one line builds two levels.
    // push_back() does the same for arrays.
    Value settings;
    settings["General"]["Enabled"] = true;
    settings.set("Count", 3);
    Value list;
    list.push_back("a");
    list.push_back(Value());

    EXPECT_EQ(settings.find("General")->find("Enabled")->ifBool(), true);
    EXPECT_EQ(settings.find("Count")->integerOr(0), 3);
    ASSERT_TRUE(list.isArray());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(*list.ifArray(), (Array{"a", Value()}));
}

TEST(ValueTest, DefaultsApplyToMissingAndMistypedValues) {
    Value settings(Dictionary{{"Name", "scan"}, {"Count", 4}, {"Flag", true}, {"One", 1}});
    EXPECT_EQ(settings.find("Name")->stringOr("x"), "scan");
    EXPECT_EQ(settings.find("Count")->stringOr("x"), "x");
    EXPECT_EQ(settings.find("Count")->integerOr(9), 4);
    EXPECT_EQ(settings.find("Name")->integerOr(9), 9);
    EXPECT_TRUE(settings.find("Flag")->boolOr(false));
    // A number is not a boolean here.
    EXPECT_FALSE(settings.find("One")->boolOr(false));
}

TEST(ValueTest, DatesConvertToAndFromUnixTime) {
    // The reference date is 2001-01-01 00:00:00 UTC, which is 978307200 in Unix time and so gives
    // 0.
    const Date reference = Date::fromUnixTime(978307200.0);
    EXPECT_EQ(reference.secondsSinceReferenceDate, 0.0);
    const auto timePoint = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const Date date = Date::fromTimePoint(timePoint);
    // Exact comparison works because whole seconds of this size fit a double without rounding:
    // 1700000000 - 978307200 = 721392800.
    EXPECT_EQ(date.unixTime(), 1700000000.0);
    EXPECT_EQ(date.timePoint(), timePoint);
}

} // namespace
} // namespace pl
