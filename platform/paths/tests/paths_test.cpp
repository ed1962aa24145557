#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace tavrel::paths;

using tavrel::testing::ScopedEnv;
using tavrel::testing::ScopedTempDir;

TEST(Paths, ResolveUnderRootPrefix) {
    struct Case {
        const char* root;
        const char* expected;
    } cases[] = {
        {nullptr, "/var/run/com.tavrel.kvq.scan"},
        {"/", "/var/run/com.tavrel.kvq.scan"},
        {"/tmp/t1", "/tmp/t1/var/run/com.tavrel.kvq.scan"},
        {"/tmp/t1//", "/tmp/t1/var/run/com.tavrel.kvq.scan"},
    };
    for (const auto& c : cases) {
        ScopedEnv root("TAVREL_ROOT", c.root);
        EXPECT_EQ(resolve(kScanSocket), c.expected) << (c.root ? c.root : "(unset)");
    }
}

TEST(Paths, UnsafeComponentsAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "../etc"}) {
        EXPECT_FALSE(isSafeComponent(bad)) << bad;
        EXPECT_EQ(joinChecked("/x", bad), "") << bad;
    }
    EXPECT_FALSE(isSafeComponent(std::string_view("a\0b", 3)));
    EXPECT_FALSE(isSafeComponent(std::string(256, 'a')));
    EXPECT_EQ(joinChecked("/x", "scan 1.plist"), "/x/scan 1.plist");
    EXPECT_EQ(joinChecked("/x/", "..a"), "/x/..a");
}

TEST(Paths, EnsureDirectoryCreatesParentsAndSetsMode) {
    ScopedTempDir dir;
    std::string folder = dir / "a/b/notify";
    std::string error;
    EXPECT_EQ(ensureDirectory(folder, getuid(), getgid(), 01777, &error), CreateResult::Created)
        << error;
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    EXPECT_EQ(ensureDirectory(folder, getuid(), getgid(), 0755, &error), CreateResult::Existed);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    std::string file = dir / "plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ensureDirectory(file + "/sub", getuid(), getgid(), 0755, &error),
              CreateResult::Failed);
    EXPECT_FALSE(error.empty());
}

} // namespace
