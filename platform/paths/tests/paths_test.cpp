/*
 * Checks the mapping of paths under a root prefix, the refusal of unsafe names, and the making of
 * folders on a real file system. The mapping and root-only tests run tables of cases, with a label
 * to tell the failing row. The folder tests work below temporary directories and read owner and
 * mode back with stat or lstat instead of relying on the returned result alone.
 */
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tavrel::paths;

using tavrel::testing::ScopedEnv;
using tavrel::testing::ScopedTempDir;

TEST(Paths, ResolveUnderRootPrefix) {
    // A null root stands for an unset variable. Unset and "/" must give the same path, since
    // stripping the slash from "/" leaves an empty prefix.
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
    // The length is given because a view made from the plain literal would end at the NUL and hold
    // just "a", a valid name.
    EXPECT_FALSE(isSafeComponent(std::string_view("a\0b", 3)));
    // One byte over the limit of 255.
    EXPECT_FALSE(isSafeComponent(std::string(256, 'a')));
    EXPECT_EQ(joinChecked("/x", "scan 1.plist"), "/x/scan 1.plist");
    // Only the exact names "." and ".." are refused, so "..a" passes; the folder's own trailing
    // slash is not doubled.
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
    // Under a umask of 022 mkdir alone would leave 01755, so this holds only if the mode is set
    // again afterwards.
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    // Existed, yet the mode still changes from 01777 to 0755: an existing last component is
    // adjusted too.
    EXPECT_EQ(ensureDirectory(folder, getuid(), getgid(), 0755, &error), CreateResult::Existed);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    std::string file = dir / "plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The parent "plain" exists but is a file, so the walk over the parents fails before "sub" is
    // tried. The earlier calls succeeded and left error empty.
    EXPECT_EQ(ensureDirectory(file + "/sub", getuid(), getgid(), 0755, &error),
              CreateResult::Failed);
    EXPECT_FALSE(error.empty());
}

// Root's own files go into a folder only root may write: made when missing; what stands there
// otherwise is used only when it is such a folder, and is never taken over.
TEST(Paths, RootOnlyDirectoryIsMadeOrRefusedButNeverTakenOver) {
    // Fails instead of skipping, so a run without root cannot pass for a tested one.
    if (geteuid() != 0) {
        GTEST_FAIL() << "the folder's owner is root's to check";
    }
    tavrel::testing::ScopedRoot root;
    const std::string folder = root.path() + std::string(kUpdateRunDir);
    const std::string parent = std::filesystem::path(folder).parent_path();
    const uid_t plain = tavrel::testing::kPlainUserId;
    const struct {
        const char* what;
        std::function<void()> arrange;
        bool usable;
    } cases[] = {
        {"nothing", [] {}, true},
        {"root's folder", [&] { std::filesystem::create_directories(folder); }, true},
        {"a folder others may write",
         [&] {
             std::filesystem::create_directories(folder);
             // Set by chmod, since the umask would take write bits away at creation.
             chmod(folder.c_str(), 0777);
         },
         false},
        {"a plain user's folder",
         [&] {
             std::filesystem::create_directories(folder);
             // The mode is acceptable here, so the owner alone must cause the refusal.
             chmod(folder.c_str(), 0755);
             ASSERT_EQ(chown(folder.c_str(), plain, plain), 0);
         },
         false},
        {"a link to root's folder",
         [&] {
             // The target is a real folder of root's; what must be refused is the link in front of
             // it.
             std::filesystem::create_directories(root.path() + "/elsewhere");
             std::filesystem::create_directories(parent);
             std::filesystem::create_directory_symlink(root.path() + "/elsewhere", folder);
         },
         false},
        {"a file",
         [&] {
             std::filesystem::create_directories(parent);
             FILE* file = fopen(folder.c_str(), "w");
             ASSERT_NE(file, nullptr);
             fclose(file);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from nothing. Removing a link leaves its target, so "elsewhere" is
        // cleared separately.
        std::filesystem::remove_all(root.path() + "/var");
        std::filesystem::remove_all(root.path() + "/elsewhere");
        c.arrange();
        struct stat before {};
        const bool existed = lstat(folder.c_str(), &before) == 0;
        std::string error;
        EXPECT_EQ(ensureRootOnlyDirectory(kUpdateRunDir, &error), c.usable ? folder : "");
        EXPECT_EQ(error.empty(), c.usable) << error;
        struct stat after {};
        ASSERT_EQ(lstat(folder.c_str(), &after), 0);
        // What was found, usable or not, must keep owner and mode; what was made must be root's
        // and closed to writes by others.
        if (existed) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_uid, 0u);
            EXPECT_EQ(after.st_mode & 022, 0u);
        }
    }
}

} // namespace
