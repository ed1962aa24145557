/*
 * Checks the system facts offered to programs against fixed expectations: the emulated version
 * with the numbers derived from it, the boot time, and membership of the admin group. The version
 * and the group are steered through environment variables held by ScopedEnv objects. The boot time
 * is steered by passing a stat file the test wrote itself.
 */
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace tavrel::sysinfo;

using tavrel::testing::ScopedEnv;

TEST(SysInfo, EmulatedVersionAndItsQueries) {
    struct Case {
        const char* override;
        OsVersion version;
        std::int32_t combined;
        const char* kernel;
    } cases[] = {
        {nullptr, {10, 8, 5}, 0x1085, "12.5.0"},   {"10.7.2", {10, 7, 2}, 0x1072, "11.2.0"},
        {"10.6", {10, 6, 0}, 0x1060, "10.0.0"},    {"10.3.12", {10, 3, 12}, 0x1039, "7.12.0"},
        {"garbage", {10, 8, 5}, 0x1085, "12.5.0"}, {"10.x.1", {10, 8, 5}, 0x1085, "12.5.0"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TAVREL_OS_VERSION", c.override);
        EXPECT_EQ(emulatedOsVersion(), c.version) << (c.override ? c.override : "default");
        EXPECT_EQ(gestalt(GestaltSelector::SystemVersion), c.combined);
        EXPECT_EQ(gestalt(GestaltSelector::SystemVersionMinor), c.version.minor);
        EXPECT_EQ(emulatedKernelRelease(), c.kernel);
    }
}

TEST(SysInfo, BootTimeFromStatFile) {
    tavrel::testing::ScopedTempDir dir;
    std::string path = dir / "stat";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const char text[] = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";
    std::fputs(text, f);
    std::fclose(f);
    EXPECT_EQ(bootTime(path.c_str()), std::optional<std::time_t>(1700000000));
    // With the file gone the answer must be nullopt, not a zero time that could pass for a real
    // one.
    std::remove(path.c_str());
    EXPECT_EQ(bootTime(path.c_str()), std::nullopt);
    EXPECT_TRUE(bootTime().has_value());
}

TEST(SysInfo, AdminGroupOverrideAndMembership) {
    ScopedEnv env("TAVREL_ADMIN_GROUP", "root");
    EXPECT_EQ(adminGroupName(), std::optional<std::string>("root"));
    EXPECT_EQ(adminGroupId(), std::optional<gid_t>(0));
    EXPECT_TRUE(isUserInAdminGroup(0));
    EXPECT_FALSE(isUserInAdminGroup(65534));   // nobody
    EXPECT_FALSE(isUserInAdminGroup(4000000)); // no such user
}

} // namespace
