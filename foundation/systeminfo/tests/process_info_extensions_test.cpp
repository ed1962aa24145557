/*
 * Checks the kernel-release parsing and the two generation tests built on it, first with explicit
 * release strings and then through the default argument, which follows the TAVREL_OS_VERSION
 * environment variable.
 */
#include "foundation/systeminfo/process_info_extensions.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(NSProcessInfoExtensions, GenerationFromKernelRelease) {
    struct Case {
        std::string release;
        long major;
        bool sevenAndAbove;
        bool eightAndBelow;
    };
    // Majors 11 and 12 satisfy both tests, since the two ranges overlap. "12" has no dot, so the
    // whole string is parsed; "" and "Darwin" parse as 0 and therefore count as an old system.
    const Case cases[] = {
        {"11.4.2", 11, true, true}, {"13.0.0", 13, true, false}, {"10.8.0", 10, false, true},
        {"12.5.0", 12, true, true}, {"12", 12, true, true},      {"", 0, false, true},
        {"Darwin", 0, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NSProcessInfoExtensions::systemMajorNumber(c.release), c.major) << c.release;
        EXPECT_EQ(NSProcessInfoExtensions::isMacOSX7AndAbove(c.release), c.sevenAndAbove)
            << c.release;
        EXPECT_EQ(NSProcessInfoExtensions::isMacOSX8AndBelow(c.release), c.eightAndBelow)
            << c.release;
    }
}

TEST(NSProcessInfoExtensions, DefaultsToTheEmulatedSystem) {
    {
        // The block ends this object's life before the next ScopedEnv for the same variable is
        // created.
        testing::ScopedEnv unset("TAVREL_OS_VERSION", nullptr);
        EXPECT_EQ(NSProcessInfoExtensions::systemMajorNumber(), 12);
        EXPECT_TRUE(NSProcessInfoExtensions::isMacOSX7AndAbove());
        EXPECT_TRUE(NSProcessInfoExtensions::isMacOSX8AndBelow());
    }
    testing::ScopedEnv mavericks("TAVREL_OS_VERSION", "10.9.0");
    EXPECT_FALSE(NSProcessInfoExtensions::isMacOSX8AndBelow());
}

} // namespace
} // namespace tavrel
