/*
 * Checks group membership with the test process's own primary group named in TAVREL_ADMIN_GROUP,
 * so that no particular group has to exist on the machine.
 */
#include "foundation/systeminfo/user_info.h"
#include "platform/testsupport/testsupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel {
namespace {

TEST(GJXUserInfo, MemberOfTheChosenAdministratorsGroup) {
    const group* primary = getgrgid(getgid());
    ASSERT_NE(primary, nullptr);
    testing::ScopedEnv admin("TAVREL_ADMIN_GROUP", primary->gr_name);
    EXPECT_TRUE(GJXUserInfo::isMemberOfAdmin());
    EXPECT_TRUE(GJXUserInfo::isMemberOfAdminForUid(getuid()));
}

TEST(GJXUserInfo, UnknownUserIsNoMember) {
    const group* primary = getgrgid(getgid());
    ASSERT_NE(primary, nullptr);
    testing::ScopedEnv admin("TAVREL_ADMIN_GROUP", primary->gr_name);
    // The id is 2147483632, expected to have no account; the group does exist here.
    EXPECT_FALSE(GJXUserInfo::isMemberOfAdminForUid(static_cast<uid_t>(0x7ffffff0)));
}

} // namespace
} // namespace tavrel
