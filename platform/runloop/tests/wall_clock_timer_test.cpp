/*
 * Drives the date timer and the clock-change source on a manual clock, where a move posts work
 * that the next loop pass runs, so those tests need no real waiting. The machine-clock test
 * repeats the essentials with a kernel timer and real time. The time-zone tests work on files
 * under a temporary root.
 */
#include "platform/runloop/wall_clock_timer.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using TimePoint = WallClock::TimePoint;

const TimePoint kMonday0900 = TimePoint(std::chrono::seconds(1797238800)); // 2026-12-14 09:00 Z

class ManualWallClockTimerTest : public ::testing::Test {
  protected:
    // The order of these members matters: the timer is built from the loop and the clock, and must
    // be destroyed before them.
    RunLoop loop;
    std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(kMonday0900);
    int fired = 0;
    WallClockTimer timer{loop, clock, [this] { ++fired; }};

    // Moving the manual clock only posts a check to the loop, so `fired` cannot change until this
    // has run.
    void pass() { loop.runFor(0s); }
};

TEST_F(ManualWallClockTimerTest, FiresOnceWhenTimeReachesTheDate) {
    timer.setFireDate(kMonday0900 + 1h);
    clock->advance(59min);
    pass();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.isArmed());
    clock->advance(1min);
    pass();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isArmed());
    // Firing cleared the date, so the check that this move posts finds nothing to fire.
    clock->advance(2h);
    pass();
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualWallClockTimerTest, FollowsTheClockWhenItIsSet) {
    timer.setFireDate(kMonday0900 + 1h);
    clock->set(kMonday0900 - 24h); // set back a day: the date is further away now
    // The clock now reads Sunday 10:00, 24 h short of the date; a timer that counted elapsed time
    // would fire here.
    clock->advance(1h);
    pass();
    EXPECT_EQ(fired, 0);
    clock->set(kMonday0900 + 2h); // set past the date: fires at once
    pass();
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualWallClockTimerTest, PastDateFiresOnTheNextPassAndCancelStopsIt) {
    timer.setFireDate(kMonday0900 - 1s);
    pass();
    EXPECT_EQ(fired, 1);

    timer.setFireDate(kMonday0900 + 1s);
    timer.cancel();
    // The check posted by setFireDate() is still queued when cancel() clears the date; it and the
    // one this move posts both find no date.
    clock->advance(1h);
    pass();
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualWallClockTimerTest, ClockChangeSourceHearsSetsNotTimePassing) {
    int changes = 0;
    ClockChangeSource source(loop, clock, [&] { ++changes; });
    clock->advance(1h);
    pass();
    EXPECT_EQ(changes, 0);
    clock->set(kMonday0900);
    pass();
    EXPECT_EQ(changes, 1);
}

TEST(MachineWallClockTimerTest, FiresAtTheDateOnTheMachinesClock) {
    RunLoop loop;
    const auto clock = machineWallClock();
    WallClock::TimePoint firedAt{};
    WallClockTimer timer(loop, clock, [&] { firedAt = clock->now(); });
    const auto date = clock->now() + 100ms;
    timer.setFireDate(date);
    ASSERT_TRUE(loop.runUntil([&] { return firedAt != WallClock::TimePoint{}; }, 30s));
    EXPECT_GE(firedAt, date);

    // A date long gone fires on the next pass, as on a manual clock.
    firedAt = {};
    // The epoch is the hardest past date: an all-zero value would disarm the kernel timer, so it
    // is armed for 1 ns instead.
    timer.setFireDate(WallClock::TimePoint{});
    EXPECT_TRUE(loop.runUntil([&] { return firedAt != WallClock::TimePoint{}; }, 30s));

    // The clock-change source stays quiet while nobody sets the clock.
    int changes = 0;
    ClockChangeSource source(loop, clock, [&] { ++changes; });
    tavrel::testing::runToShowNothingHappens(loop, 50ms);
    EXPECT_EQ(changes, 0);
}

TEST(TimeZoneWatchTest, ReportsAReplacedTimeZoneFile) {
    const testing::ScopedRoot root;
    std::filesystem::create_directories(root.path() + "/etc");
    RunLoop loop;
    int changes = 0;
    std::string error;
    const auto watch = TimeZoneWatch::start(
        loop, [&] { ++changes; }, &error);
    ASSERT_TRUE(watch) << error;
    EXPECT_EQ(TimeZoneWatch::timeZoneFile(), root.path() + "/etc/localtime");
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin",
                                    root.path() + "/etc/localtime.new");
    std::filesystem::rename(root.path() + "/etc/localtime.new", root.path() + "/etc/localtime");
    // One report is enough; the test does not require exactly one for the replacement.
    EXPECT_TRUE(loop.runUntil([&] { return changes > 0; }, 30s));
}

TEST(TimeZoneWatchTest, MissingFolderIsAnError) {
    const testing::ScopedRoot root;
    RunLoop loop;
    std::string error;
    // Nothing has made an etc folder under this root, unlike in the test above, so the watch has
    // no folder to start on.
    EXPECT_FALSE(TimeZoneWatch::start(
        loop, [] {}, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace tavrel
