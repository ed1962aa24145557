// Wall-clock sources on the machine's clock while the clock is set. The test sets the clock to
// what it reads, a set that moves it by microseconds, yet every cancel-on-set timer of the
// machine hears it: so it runs alone.
#include "platform/runloop/wall_clock_timer.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

bool setClockToItself() {
    timespec now{};
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && ::clock_settime(CLOCK_REALTIME, &now) == 0;
}

// A timer armed again after a set that nothing has read yet (the kernel arms it and answers
// that the clock was set) goes on: it fires at its new date, and the set is reported.
TEST(MachineClockSetTest, ATimerArmedAgainAfterAnUnreadSetFiresAndTheSetIsReported) {
    RunLoop loop;
    const auto clock = machineWallClock();
    int fired = 0;
    WallClockTimer timer(loop, clock, [&] { ++fired; });
    timer.setFireDate(clock->now() + 1h);
    int changes = 0;
    ClockChangeSource source(loop, clock, [&] { ++changes; });
    ASSERT_TRUE(setClockToItself()) << "setting the clock needs root";
    timer.setFireDate(clock->now() + 50ms);
    EXPECT_TRUE(loop.runUntil([&] { return fired == 1 && changes >= 1; }, 30s))
        << "fired " << fired << ", sets heard " << changes;
}

} // namespace
} // namespace tavrel
