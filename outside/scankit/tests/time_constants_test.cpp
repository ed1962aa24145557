#include "outside/scankit/time_constants.h"

#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace scankit {
namespace {

// A day's index is its weekday number: each name is what the C library calls that weekday
// (tm_wday, 0 for Sunday), so schedules keyed by these names meet the calendar's days.
TEST(TimeConstantsTest, DayNamesFollowTheCalendarsWeekdayNumbers) {
    const auto& days = GJXSortedDayNames();
    for (int weekday = 0; weekday < static_cast<int>(kDaysInWeek); ++weekday) {
        std::tm day{};
        day.tm_wday = weekday;
        char name[32] = {};
        ASSERT_GT(std::strftime(name, sizeof name, "%A", &day), 0u);
        EXPECT_EQ(days[static_cast<std::size_t>(weekday)], std::string(name)) << weekday;
    }
}

} // namespace
} // namespace scankit
