/*
 * Tests the time of day that a scan schedule uses, from its text form to its link with real dates.
 * Text is read into seconds since midnight, and the description writes it back with seconds. The
 * date tests go through the process's time zone, so the zone has to be set before a date is
 * converted. The last test reads a schedule's mixed list through the same parser.
 */
#include "outside/scankit/gjx_time.h"
#include "outside/scankit/scan.h"
#include "platform/testsupport/testsupport.h"

#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace scankit {
namespace {

TEST(GJXTimeTest, ReadsHoursMinutesAndOptionalSeconds) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> seconds;
    };
    // Both fields need two digits, and seconds may be left out but not half given. 36005 is 10 *
    // 3600 + 5, and 86399 is the last second of a day, so 24:00 is already out of range.
    const Case cases[] = {
        {"00:00", 0},
        {"09:30", 9 * 3600 + 30 * 60},
        {"23:59:59", 86399},
        {"10:00:05", 36005},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12:00:60", std::nullopt},
        {"9:30", std::nullopt},
        {"09:30:", std::nullopt},
        {"09-30", std::nullopt},
        {"", std::nullopt},
        {"0a:30", std::nullopt},
        {"09:30:5", std::nullopt},
        {" 09:30", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto time = GJXTime::timeWithString(c.text);
        // Fatal on a mismatch, so the loop body below cannot read an empty c.seconds.
        ASSERT_EQ(time.has_value(), c.seconds.has_value()) << c.text;
        if (time) {
            EXPECT_EQ(time->secondsSinceMidnight(), *c.seconds) << c.text;
        }
    }
}

TEST(GJXTimeTest, DescriptionIsEightCharactersAndReadsBack) {
    const auto time = GJXTime::timeWithString("07:05");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->description(), "07:05:00");
    EXPECT_EQ(GJXTime::timeWithString(time->description()), time);
}

TEST(GJXTimeTest, DatesCountByTheirLocalTimeOfDay) {
    const tavrel::testing::ScopedEnv zone("TZ", "Europe/Berlin");
    ::tzset();
    // 2026-07-01 08:15:30 UTC is 10:15:30 in Berlin (summer time).
    const auto time = GJXTime::timeWithValue(pl::Date::fromUnixTime(1782893730.0));
    ASSERT_TRUE(time);
    EXPECT_EQ(time->description(), "10:15:30");
    // A bare number is refused, even though 36000 would make sense as 10:00 in seconds.
    EXPECT_FALSE(GJXTime::timeWithValue(pl::Value(std::int64_t{36000})));

    const pl::Date today = GJXTime::timeWithString("10:15:30")->dateTime();
    EXPECT_EQ(GJXTime::timeWithDate(today)->description(), "10:15:30");
}

TEST(GJXTimeTest, ScheduleTimesAsArrayKeepOnlyReadableTimesInOrder) {
    QDMScanSchedule schedule;
    // The unreadable word and the integer are dropped without leaving gaps, and 18:00 stays ahead
    // of the earlier 06:30:15: nothing is sorted.
    schedule.times = {"18:00", "noon", std::int64_t{5}, "06:30:15"};
    const auto times = schedule.timesAsArray();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].description(), "18:00:00");
    EXPECT_EQ(times[1].description(), "06:30:15");
}

} // namespace
} // namespace scankit
