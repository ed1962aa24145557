/*
 * Checks, with fixed times and no timers, when the next interval run is due after the last one.
 */
#include "autoupdate/daemon/gw_auto.h"

#include <gtest/gtest.h>

namespace tavrel::autoupdate {
namespace {

TEST(GwAutoSchedule, IntervalFireFollowsTheLastRun) {
    constexpr std::int64_t now = 2000000000;
    constexpr std::int64_t longAgoBoot = now - 86400;
    struct Case {
        const char* name;
        double interval;
        bool active;
        std::int64_t last;
        std::int64_t boot;
        std::int64_t expected;
        std::int64_t at = now;
    };
    // The interval is in minutes, the rest in seconds: 600 s after the last run, 3600 - 600 leaves
    // 3000 s to wait. A time already reached becomes 90 s from now, but not earlier than 300 s
    // after boot, hence now + 290 in the fourth case. A last run in the future counts as now.
    const Case cases[] = {
        {"10 minutes ago, 60-minute interval", 60, true, now - 600, longAgoBoot, now + 3000},
        {"2 hours ago: overdue", 60, true, now - 7200, longAgoBoot, now + 90},
        {"due this second: a retry behind the lock", 60, true, now - 3600, longAgoBoot, now + 90},
        {"overdue just after boot", 60, true, now - 7200, now - 10, now - 10 + 300},
        {"last run in the future", 60, true, now + 5000, longAgoBoot, now + 3600},
        {"interval 0", 0, true, now - 600, longAgoBoot, kGWNever},
        {"no usable server", 60, false, now - 600, longAgoBoot, kGWNever},
        {"first start: one interval after start", 60, true, now, longAgoBoot, now + 3600},
        {"past 2038", 60, true, 4102444800LL - 600, 4102444800LL - 86400, 4102444800LL + 3000,
         4102444800LL},
    };
    for (const Case& c : cases) {
        const std::int64_t fire = gw_auto_interval_fire(c.interval, c.active, c.last, c.at, c.boot);
        EXPECT_EQ(fire, c.expected) << c.name;
    }
}

} // namespace
} // namespace tavrel::autoupdate
