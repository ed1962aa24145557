#include "kext/onaccess/kvq_rules.h"

#include <gtest/gtest.h>
#include <string>

namespace tavrel::kvq {
namespace {

TEST(PathRules, MatchAsTheirShapeSays) {
    struct Case {
        std::string_view rule;
        std::string_view path;
        bool matches;
    };
    const Case cases[] = {
        // A '*' inside an anchored rule, the rule's tree below.
        {"/Users/*/Downloads/", "/Users/ann/Downloads/a.dmg", true},
        {"/Users/*/Downloads/", "/Users/ann/Downloads/sub/a.dmg", true},
        {"/Users/*/Downloads/", "/Users/ann/Documents/a.dmg", false},
        {"/Users/*/Downloads/", "/home/Users/ann/Downloads/a.dmg", false},
        // A trailing '*' stays within one component.
        {"/tmp/*", "/tmp/a", true},
        {"/tmp/*", "/tmp/a/b", false},
        // "//" covers only the entries directly in the folder, '/' the whole tree.
        {"/data//", "/data/x", true},
        {"/data//", "/data/x/y", false},
        {"/data/", "/data/x", true},
        {"/data/", "/data/x/y", true},
        {"/data/", "/database/x", false},
        // A rule without '/' names a component anywhere, and later components must match too.
        {"*.tmp", "/a/b/c.tmp", true},
        {"*.tmp", "/a/b.tmp/c", false},
        {"*.tmp", "/x.tmp/y/z.tmp", true},
        // A path that ends where the rule's remaining segments begin.
        {"/Users/*/Downloads/", "/Users/", true},
        // A plain rule without a trailing '/' or '*' matches only to the path's end.
        {"/etc/passwd", "/etc/passwd", true},
        {"/etc/passwd", "/etc/passwd.bak", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvq_rule_match(c.path, c.rule, c.rule.size()), c.matches)
            << c.rule << " on " << c.path;
    }
}

TEST(PathRules, LengthLimitsTheRuleAndPadsWithNothing) {
    // Only the first 6 characters count: "/data/".
    EXPECT_TRUE(kvq_rule_match("/data/x/y", "/data/ignored", 6));
    // A rule shorter than its length counts as padded with NULs: its last character is then no
    // '/' or '*', so it reaches only to the path's end.
    EXPECT_TRUE(kvq_rule_match("/data/", "/data/", 12));
    EXPECT_FALSE(kvq_rule_match("/data/x", "/data/", 12));
    EXPECT_FALSE(kvq_rule_match("/anything", "", 0));
}

TEST(PathRules, BuiltinRulesApplyToRootOrToEveryone) {
    struct Case {
        std::string_view path;
        kernel::Uid uid;
        bool skipped;
    };
    const Case cases[] = {
        {"/.MobileBackups/Computer/x", 0, true},
        {"/.MobileBackups/Computer/x", 501, false},
        {"/Volumes/Disk/.MobileBackups/x", 0, true},
        {"/Volumes/Disk/.DocumentRevisions-V100/PerUID/501/x", 0, true},
        {"/.DocumentRevisions-V100/PerUID/501/x", 501, false},
        {"/private/var/vm/swapfile0", 0, true},
        {"/Library/Caches/com.tavrel.dzr/file", 501, true},
        {"/Library/Caches/other/file", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvq_builtin_rule_match(c.path, c.uid), c.skipped) << c.path << " uid " << c.uid;
    }
}

} // namespace
} // namespace tavrel::kvq
