#include "outside/scankit/fire_date.h"
#include "outside/scankit/tests/local_date.h"
#include "platform/runloop/wall_clock.h"
#include "platform/testsupport/testsupport.h"

#include <ctime>
#include <gtest/gtest.h>

namespace scankit {
namespace {

using namespace std::chrono_literals;
using tavrel::dateDescription;

class FireDateTest : public BerlinTimeZoneTest {
  protected:
    const GJXTime ten = *GJXTime::timeWithString("10:00");
};

TEST_F(FireDateTest, DayNamesCountFromSunday) {
    EXPECT_EQ(dayIndexOfName("Sunday"), 0u);
    EXPECT_EQ(dayIndexOfName("Saturday"), 6u);
    EXPECT_FALSE(dayIndexOfName("Funday"));
    EXPECT_FALSE(dayIndexOfName("monday"));
}

TEST_F(FireDateTest, MondayTenSeenOnAMondayBeforeAndAfterIt) {
    const std::size_t monday = *dayIndexOfName("Monday");
    // 2026-12-14 is a Monday.
    EXPECT_EQ(fireDateForDay(monday, ten, localDate(2026, 12, 14, 9, 0)),
              localDate(2026, 12, 14, 10, 0));
    EXPECT_EQ(fireDateForDay(monday, ten, localDate(2026, 12, 14, 11, 0)),
              localDate(2026, 12, 21, 10, 0));
    // Exactly at the time counts as not yet passed; a second later as passed.
    EXPECT_EQ(fireDateForDay(monday, ten, localDate(2026, 12, 14, 10, 0)),
              localDate(2026, 12, 14, 10, 0));
    EXPECT_EQ(fireDateForDay(monday, ten, localDate(2026, 12, 14, 10, 0, 1)),
              localDate(2026, 12, 21, 10, 0));
    // Another day of the same week, before and after the base day.
    EXPECT_EQ(fireDateForDay(*dayIndexOfName("Saturday"), ten, localDate(2026, 12, 14, 9, 0)),
              localDate(2026, 12, 19, 10, 0));
    EXPECT_EQ(fireDateForDay(*dayIndexOfName("Sunday"), ten, localDate(2026, 12, 14, 9, 0)),
              localDate(2026, 12, 20, 10, 0));
}

// Weekly repeats stay at 10:00 local time across both changes of 2026 (29 March, 25 October):
// counted in plain seconds they would move to 11:00 and back to 09:00.
TEST_F(FireDateTest, WeeklyRepeatsKeepTheLocalTimeAcrossDaylightSavingChanges) {
    const std::size_t sunday = *dayIndexOfName("Sunday");
    Date date = fireDateForDay(sunday, ten, localDate(2026, 3, 21, 12, 0));
    EXPECT_EQ(date, localDate(2026, 3, 22, 10, 0));
    date = nextWeeklyFireDate(date, ten);
    EXPECT_EQ(date, localDate(2026, 3, 29, 10, 0));
    EXPECT_EQ(dateDescription(date), "2026-03-29 08:00:00 +0000");
    EXPECT_EQ(date - localDate(2026, 3, 22, 10, 0), 7 * 24h - 1h);

    date = fireDateForDay(sunday, ten, localDate(2026, 10, 19, 12, 0));
    EXPECT_EQ(dateDescription(date), "2026-10-25 09:00:00 +0000");
    date = nextWeeklyFireDate(fireDateForDay(sunday, ten, localDate(2026, 10, 17, 12, 0)), ten);
    EXPECT_EQ(dateDescription(date), "2026-10-25 09:00:00 +0000");

    // The first date computed inside the week of a change is right too.
    EXPECT_EQ(dateDescription(fireDateForDay(sunday, ten, localDate(2026, 3, 28, 12, 0))),
              "2026-03-29 08:00:00 +0000");
}

} // namespace
} // namespace scankit
