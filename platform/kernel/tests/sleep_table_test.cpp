/*
 * Checks how a kernel sleep ends, by time-out or by wakeup, and which sleeper a wakeup picks.
 * Tests with a sleeper on a second thread call waitForSleepers before acting, because a wakeup
 * sent before the sleep began would miss it. The last test drives SleepTable directly on a real
 * clock.
 */
#include "platform/kernel/fake/fake_kernel.h"
#include "platform/kernel/sleep_table.h"

#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace tavrel::kernel {
namespace {

using namespace std::chrono_literals;
using fake::FakeKernel;

// The sleep must begin with the mutex held; it is released during the wait and held again on
// return, so the guard's unlock stays valid.
int sleepOn(Kernel& kernel, Mutex& mutex, const void* channel, std::chrono::nanoseconds timeout,
            const char* message) {
    std::lock_guard lock(mutex);
    return kernel.sleep(channel, mutex, timeout, message);
}

TEST(SleepTable, UnwokenSleepTimesOutOnTheVirtualClockAtOnce) {
    FakeKernel kernel;
    // Lets a 600 s sleep end on the calling thread with nobody advancing the clock; uptime jumps
    // by the full 600 s instead.
    kernel.setTimeOutsPassAtOnce(true);
    Mutex mutex;
    int channel = 0;
    EXPECT_EQ(sleepOn(kernel, mutex, &channel, 600s, "wait"), EWOULDBLOCK);
    EXPECT_EQ(kernel.uptime(), 600s);
}

TEST(SleepTable, AdvancingPastTheDeadlineEndsTheSleep) {
    FakeKernel kernel;
    Mutex mutex;
    int channel = 0;
    auto sleeper = std::async(std::launch::async,
                              [&] { return sleepOn(kernel, mutex, &channel, 600s, "wait"); });
    ASSERT_TRUE(kernel.waitForSleepers("wait"));
    // At 599 s the sleeper remains; one more second reaches the deadline exactly, and that is
    // enough to end the sleep.
    kernel.advance(599s);
    EXPECT_EQ(kernel.sleeperCount("wait"), 1u);
    kernel.advance(1s);
    EXPECT_EQ(sleeper.get(), EWOULDBLOCK);
}

TEST(SleepTable, WakeupOneWakesTheOldestSleeperOfTheChannelOnly) {
    FakeKernel kernel;
    Mutex mutex;
    int channel = 0;
    int other = 0;
    auto first = std::async(std::launch::async,
                            [&] { return sleepOn(kernel, mutex, &channel, 600s, "first"); });
    // Waiting here before starting the second thread fixes which sleeper is the oldest.
    ASSERT_TRUE(kernel.waitForSleepers("first"));
    auto second = std::async(std::launch::async,
                             [&] { return sleepOn(kernel, mutex, &channel, 600s, "second"); });
    ASSERT_TRUE(kernel.waitForSleepers("second"));

    kernel.wakeupOne(&other);
    kernel.wakeupOne(&channel);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(kernel.sleeperCount("second"), 1u);
    kernel.wakeup(&channel);
    EXPECT_EQ(second.get(), 0);
}

TEST(SleepTable, WakeupUnderTheMutexAfterTheSleepBeganIsNotLost) {
    FakeKernel kernel;
    Mutex mutex;
    int channel = 0;
    auto sleeper = std::async(std::launch::async,
                              [&] { return sleepOn(kernel, mutex, &channel, 600s, "wait"); });
    ASSERT_TRUE(kernel.waitForSleepers("wait"));
    {
        // This lock would never be obtained if the sleeper kept the mutex while asleep.
        std::lock_guard lock(mutex); // the sleeper released it
        kernel.wakeup(&channel);
    }
    EXPECT_EQ(sleeper.get(), 0);
}

TEST(SleepTable, SteadyClockSleepEndsWithItsTimeOut) {
    SteadySleepClock clock;
    SleepTable table(clock);
    Mutex mutex;
    int channel = 0;
    std::lock_guard lock(mutex);
    EXPECT_EQ(table.sleep(&channel, mutex, 1ms, "wait"), EWOULDBLOCK);
    // A zero time-out expires at once and does not mean an unlimited wait.
    EXPECT_EQ(table.sleep(&channel, mutex, 0ms, "wait"), EWOULDBLOCK);
}

} // namespace
} // namespace tavrel::kernel
