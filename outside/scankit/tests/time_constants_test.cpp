#include "outside/scankit/time_constants.h"

#include <gtest/gtest.h>

namespace scankit {
namespace {

// Schedulers index days from Sunday as 0 and repeat weekly timers every kDaysInWeek days.
TEST(TimeConstantsTest, WeekStartsOnSundayAndHasSevenDaysOf86400Seconds) {
    const auto& days = GJXSortedDayNames();
    ASSERT_EQ(days.size(), kDaysInWeek);
    EXPECT_EQ(days.front(), "Sunday");
    EXPECT_EQ(days.back(), "Saturday");
    EXPECT_EQ(kDaysInWeek * kSecondsInDay, 604800u);
}

} // namespace
} // namespace scankit
