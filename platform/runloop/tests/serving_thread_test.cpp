/*
 * Checks that a serving mark holds for the thread that made it and ends with its scope and, in
 * debug builds, that checkBlockingCall() passes or aborts according to the mark and the
 * BoundedWait alive around it. The death tests match the text of the abort, so a change to that
 * wording must be made here too.
 */
#include "platform/runloop/serving_thread.h"

#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

using std::chrono::milliseconds;

TEST(ServingThreadTest, AMarkNamesItsThreadAloneAndNests) {
    EXPECT_EQ(servingThreadRole(), nullptr);
    {
        const ServingThreadMark outer("outer loop");
        // Starts non-null, so that the null found below shows the other thread really wrote its
        // answer.
        const char* elsewhere = "unset";
        std::thread([&] { elsewhere = servingThreadRole(); }).join();
        EXPECT_EQ(elsewhere, nullptr);
        {
            const ServingThreadMark inner("inner loop");
            EXPECT_STREQ(servingThreadRole(), "inner loop");
        }
        EXPECT_STREQ(servingThreadRole(), "outer loop");
    }
    EXPECT_EQ(servingThreadRole(), nullptr);
}

#ifndef NDEBUG
// What may wait where: an unmarked thread anything; a marked one only a declared wait within
// its bound.
TEST(ServingThreadTest, BlockingCallsThatMayBeMade) {
    checkBlockingCall("two-way call", "objectForKey:", milliseconds(10000));
    const ServingThreadMark serving("test loop");
    const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
    // Waits exactly as long as the bound, which must still pass: the limit is inclusive.
    checkBlockingCall("two-way call",
                      "objectForKey:", boundOfWait(BoundedWaitKind::GuiSettingsCall));
}

TEST(ServingThreadDeathTest, ABlockingCallOnAServingThreadAbortsWithItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const ServingThreadMark serving("test loop");
            checkBlockingCall("two-way call", "boolForKey:", milliseconds(10000));
        },
        "blocking call two-way call \\(boolForKey:\\) waits up to 10000 ms on the test loop");
    // Declaring a wait is not enough: 10000 ms is over the 6000 ms bound of this kind.
    EXPECT_DEATH(
        {
            const ServingThreadMark serving("test loop");
            const BoundedWait bounded(BoundedWaitKind::SettingsPoke);
            checkBlockingCall("connect", "service", milliseconds(10000));
        },
        "more than the 6000 ms its settings poke is allowed");
}
#endif

} // namespace
} // namespace tavrel
