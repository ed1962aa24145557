/*
 * Writes rights into the database with setRight and then asks a RuleTableAuthorization whether
 * given callers hold them. Both tests point TAVREL_ADMIN_GROUP at the host's staff group, so
 * callers can be told apart by user id and group id alone. Callers are written as process id, user
 * id and group id, and one RuleTableAuthorization serves a whole test, including rights that are
 * changed while it exists.
 */
#include "platform/security/authorization.h"
#include "platform/security/rights_database.h"
#include "platform/testsupport/testsupport.h"

#include <grp.h>
#include <gtest/gtest.h>

namespace tavrel::security {
namespace {

// "authenticate-admin" (the desktop's stop and delete rights for system scans) is granted by
// the rule table to what an administrator's password stands for: root and the admin group.
TEST(RuleTableAuthorization, AuthenticateAdminGrantsRootAndAdministrators) {
    testing::ScopedRoot root;
    // The group id comes from the host, so the test stops here on a machine that has no staff
    // group.
    const group* admin = ::getgrnam("staff");
    ASSERT_NE(admin, nullptr);
    testing::ScopedEnv adminGroup("TAVREL_ADMIN_GROUP", "staff");
    ASSERT_EQ(setRight("com.tavrel.zrc.StopScan", pl::Value("authenticate-admin")),
              RightsStatus::Success);
    // The same rule in its other spelling: a dictionary that names it under "rule" instead of a
    // bare string. Both have to give the same answers below.
    ASSERT_EQ(setRight("com.tavrel.zrc.DeleteScan",
                       pl::Value(pl::Dictionary{{"rule", "authenticate-admin"}})),
              RightsStatus::Success);
    RuleTableAuthorization table;
    // User 65533 is not root, so its success can come only from the group id. The plain user has
    // neither and must be denied.
    const struct {
        const char* who;
        AuthorizationCaller caller;
        AuthorizationStatus status;
    } cases[] = {
        {"root", {1, 0, 0}, AuthorizationStatus::Success},
        {"admin group", {1, 65533, admin->gr_gid}, AuthorizationStatus::Success},
        {"other", {1, testing::kPlainUserId, testing::kPlainUserId}, AuthorizationStatus::Denied},
    };
    for (const auto& each : cases) {
        for (const char* right : {"com.tavrel.zrc.StopScan", "com.tavrel.zrc.DeleteScan"}) {
            EXPECT_EQ(table.checkRight(right, each.caller, Interaction::Allowed), each.status)
                << each.who << " " << right;
        }
    }
}

// The platform's administrator right answers as "is-admin" until the database defines it.
TEST(RuleTableAuthorization, SystemPrivilegeAdminIsAdministratorsUnlessDefined) {
    testing::ScopedRoot root;
    const group* admin = ::getgrnam("staff");
    ASSERT_NE(admin, nullptr);
    testing::ScopedEnv adminGroup("TAVREL_ADMIN_GROUP", "staff");
    RuleTableAuthorization table;
    const AuthorizationCaller other{1, testing::kPlainUserId, testing::kPlainUserId};
    EXPECT_EQ(table.checkRight(kSystemPrivilegeAdminRight, {1, 0, 0}, Interaction::NotAllowed),
              AuthorizationStatus::Success);
    EXPECT_EQ(table.checkRight(kSystemPrivilegeAdminRight, {1, 65533, admin->gr_gid},
                               Interaction::NotAllowed),
              AuthorizationStatus::Success);
    EXPECT_EQ(table.checkRight(kSystemPrivilegeAdminRight, other, Interaction::NotAllowed),
              AuthorizationStatus::Denied);
    // Other undefined rights stay closed.
    EXPECT_EQ(table.checkRight("system.privilege.other", {1, 0, 0}, Interaction::NotAllowed),
              AuthorizationStatus::Denied);
    // A stored entry replaces the built-in answer in both directions: "allow" admits the plain
    // user, and "deny" then shuts out even root. The table built before these writes has to see
    // each of them.
    ASSERT_EQ(setRight(kSystemPrivilegeAdminRight, pl::Value("allow")), RightsStatus::Success);
    EXPECT_EQ(table.checkRight(kSystemPrivilegeAdminRight, other, Interaction::NotAllowed),
              AuthorizationStatus::Success);
    ASSERT_EQ(setRight(kSystemPrivilegeAdminRight, pl::Value("deny")), RightsStatus::Success);
    EXPECT_EQ(table.checkRight(kSystemPrivilegeAdminRight, {1, 0, 0}, Interaction::NotAllowed),
              AuthorizationStatus::Denied);
}

} // namespace
} // namespace tavrel::security
