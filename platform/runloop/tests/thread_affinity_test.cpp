#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

TEST(ThreadAffinityTest, OwnerThreadPassesAndABoundThreadTakesOver) {
    ThreadAffinity affinity;
    affinity.check();
    EXPECT_TRUE(affinity.isOnOwnerThread());
    bool onOtherThread = true;
    std::thread([&] {
        onOtherThread = affinity.isOnOwnerThread();
        affinity.bindToCurrentThread();
    }).join();
    EXPECT_FALSE(onOtherThread);
    EXPECT_FALSE(affinity.isOnOwnerThread());
}

#ifndef NDEBUG
// Debug builds stop at the first call from another thread and say where it was.
TEST(ThreadAffinityDeathTest, CallOffTheOwnerThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ThreadAffinity affinity;
    EXPECT_DEATH(std::thread([&] { affinity.check(); }).join(), "called off its thread");
}

// The run loop's own rule: its sources are added on its thread only.
TEST(ThreadAffinityDeathTest, AddingATimerFromAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RunLoop loop;
            std::thread([&] { loop.addTimer(Clock::Duration{1}, [] {}); }).join();
        },
        "called off its thread");
}
#endif

} // namespace
} // namespace tavrel
