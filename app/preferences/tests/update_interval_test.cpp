// The AutoUpdate pane's interval arithmetic and the numeric fields' formatter, without a view.
#include "app/preferences/number_formatter.h"
#include "app/preferences/update_interval.h"

#include <QApplication>
#include <QLineEdit>
#include <gtest/gtest.h>
#include <limits>

namespace tavrel::app {
namespace {

// Each row is checked both ways: minutes to the shown count and unit, then back to the same
// minutes. The unit must divide the minutes exactly: 1500 is no multiple of 1440 but is 25 * 60,
// so it shows as 25 hours, and 90 fits neither days nor hours and stays 90 minutes.
TEST(UpdateIntervalTest, MinutesAreShownInTheLargestWholeUnit) {
    const struct {
        std::int64_t minutes;
        std::int64_t count;
        IntervalUnit unit;
    } cases[] = {
        {1440, 1, IntervalUnit::Days},   {2880, 2, IntervalUnit::Days},
        {120, 2, IntervalUnit::Hours},   {60, 1, IntervalUnit::Hours},
        {1500, 25, IntervalUnit::Hours}, {90, 90, IntervalUnit::Minutes},
        {5, 5, IntervalUnit::Minutes},
    };
    for (const auto& item : cases) {
        const ShownInterval shown = shownIntervalForMinutes(item.minutes);
        EXPECT_EQ(shown.count, item.count) << item.minutes;
        EXPECT_EQ(shown.unit, item.unit) << item.minutes;
        EXPECT_EQ(minutesForInterval(true, shown.count, shown.unit), item.minutes);
    }
    EXPECT_EQ(minutesForInterval(false, 3, IntervalUnit::Days), 0) << "automatic updating off";
    // A hundredth of the largest value, times the 1440 minutes of a day, no longer fits 64 bits.
    // The result has to stop at the largest value, or at the smallest for a negative count, and
    // not wrap around.
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 100;
    EXPECT_EQ(minutesForInterval(true, kHuge, IntervalUnit::Days),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(minutesForInterval(true, -kHuge, IntervalUnit::Days),
              std::numeric_limits<std::int64_t>::min());
}

// The least count depends on the unit: five for minutes, one for hours and days. A tag outside the
// known units, on either side, gives no unit at all instead of the nearest one.
TEST(UpdateIntervalTest, UnitsAndTheirLeastCounts) {
    EXPECT_EQ(lowestIntervalCount(IntervalUnit::Minutes), 5);
    EXPECT_EQ(lowestIntervalCount(IntervalUnit::Hours), 1);
    EXPECT_EQ(lowestIntervalCount(IntervalUnit::Days), 1);
    EXPECT_EQ(intervalUnitForTag(2), IntervalUnit::Days);
    EXPECT_EQ(intervalUnitForTag(3), std::nullopt);
    EXPECT_EQ(intervalUnitForTag(-1), std::nullopt);
}

// The text is checked as it stands while being typed. "01234" is 1234 in value and so within 9999,
// yet its five digits are refused, while "0042" passes. Signs, spaces and digits other than 0 to 9
// are refused, and an empty text is refused with "0" offered in its place.
TEST(NumberFormatterTest, PartialTexts) {
    KVQNumberFormatter formatter;
    formatter.setMinimum(0);
    formatter.setMaximum(9999);
    const struct {
        const char* text;
        bool valid;
        const char* replacement; // null: none
    } cases[] = {
        {"7", true, nullptr},      {"9999", true, nullptr}, {"0042", true, nullptr},
        {"12a", false, nullptr},   {"a12", false, nullptr}, {"1 2", false, nullptr},
        {"-3", false, nullptr},    {"+3", false, nullptr},  {"10000", false, nullptr},
        {"01234", false, nullptr}, {"", false, "0"},        {"\u0663", false, nullptr},
    };
    for (const auto& item : cases) {
        const auto check = formatter.isPartialStringValid(QString::fromUtf8(item.text));
        EXPECT_EQ(check.valid, item.valid) << item.text;
        // fromUtf8 turns a null pointer into a null QString, which compares equal to an empty one,
        // so rows without a replacement match a check that offers none.
        EXPECT_EQ(check.replacement.value_or(QString()), QString::fromUtf8(item.replacement))
            << item.text;
    }
    formatter.setMinimum(5);
    EXPECT_FALSE(formatter.isPartialStringValid(QStringLiteral("3")).valid) << "below the minimum";
    EXPECT_FALSE(KVQNumberFormatter().isPartialStringValid(QStringLiteral("1")).valid)
        << "no maximum";
}

TEST(NumberFormatterTest, AFieldKeepsItsTextAndGetsASelectedZero) {
    QLineEdit field;
    // setValidator does not take ownership; the field deletes the formatter because it is the
    // formatter's parent.
    auto* formatter = new KVQNumberFormatter(&field);
    formatter->setMaximum(9999);
    field.setValidator(formatter);
    field.setText(QStringLiteral("12"));
    field.setCursorPosition(2);
    field.insert(QStringLiteral("x"));
    EXPECT_EQ(field.text(), QStringLiteral("12"));
    // "12" and "345" would make "12345". The whole insertion is refused, not cut down to the
    // digits that would fit.
    field.insert(QStringLiteral("345"));
    EXPECT_EQ(field.text(), QStringLiteral("12")) << "five digits";
    field.selectAll();
    field.del();
    // Pending events run before the check, so a zero put in by queued work is there when the text
    // is read.
    QApplication::processEvents();
    EXPECT_EQ(field.text(), QStringLiteral("0"));
    EXPECT_EQ(field.selectedText(), QStringLiteral("0"));
    // The zero must be selected for this to give "8"; with a bare cursor the digit would be added
    // beside it.
    field.insert(QStringLiteral("8"));
    EXPECT_EQ(field.text(), QStringLiteral("8")) << "typed over the zero";
}

} // namespace
} // namespace tavrel::app
