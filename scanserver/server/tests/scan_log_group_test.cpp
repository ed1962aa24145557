// The administrators' group for a user's scan log: given to a plain log of that user in that
// user's scan-log folder, and to nothing else a user could put or announce there.
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/server/scan_server.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kPlain = tavrel::testing::kPlainUserId;

// Runs a table of cases: each prepares one path, calls giveScanLogToAdministrators for the plain
// user, then compares both the returned bool and the group on disk with the expected outcome.
TEST(ScanLogGroupTest, OnlyAPlainLogOfTheUserInItsFolderGetsTheAdministratorsGroup) {
    ASSERT_EQ(::geteuid(), 0u) << "gives files a group its owner is not in";
    const auto admin = tavrel::sysinfo::adminGroupId();
    ASSERT_TRUE(admin.has_value()) << "the machine has no admin, sudo or wheel group";
    // The prefix has to be in place before the call, so that the user's scan-log folder resolves
    // below it and matches the path built here.
    const tavrel::testing::ScopedRoot root;
    // The plain user's home is "/nonexistent", under the prefix.
    const std::string folder = root.path() + "/nonexistent/Library/Logs/Tavrel Anti-Virus Scans";
    std::filesystem::create_directories(folder);
    const std::string elsewhere = root.path() + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The group is set to the same number as the owner, so a file starts outside the
    // administrators' group. The mode is set last because changing the owner may clear set-id
    // bits.
    const auto make = [](const std::string& path, uid_t owner, mode_t mode) {
        std::ofstream(path) << "2026-01-01 00:00:00 Scan started: x\n";
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const std::string roots = elsewhere + "/roots.log";
    // Target of the link case; it starts in group 0, which the last check relies on.
    make(roots, 0, 0640);
    struct Case {
        const char* what;
        std::string path;
        std::function<void(const std::string&)> prepare;
        bool given;
    };
    // The refused cases mostly differ from the accepted log in one property, so a failure points
    // at the check that let it through. In the last one, four ".." steps climb from the scan
    // folder through Logs, Library and nonexistent to the prefix, then down into elsewhere.
    const Case cases[] = {
        {"the user's log", folder + "/MINE.log", [&](auto& p) { make(p, kPlain, 0640); }, true},
        {"a log of another user", folder + "/THEIRS.log", [&](auto& p) { make(p, 1, 0640); },
         false},
        {"a link to root's file", folder + "/LINK.log",
         [&](auto& p) { ASSERT_EQ(::symlink(roots.c_str(), p.c_str()), 0); }, false},
        {"an executable file", folder + "/RUN.log", [&](auto& p) { make(p, kPlain, 0750); }, false},
        {"a set-group-id file", folder + "/SETGID.log", [&](auto& p) { make(p, kPlain, 02640); },
         false},
        {"a folder", folder + "/DIR.log",
         [&](auto& p) {
             std::filesystem::create_directory(p);
             // Owned by the plain user, so ownership cannot be the reason for the refusal.
             ASSERT_EQ(::chown(p.c_str(), kPlain, kPlain), 0);
         },
         false},
        {"the user's file outside the folder", elsewhere + "/OUT.log",
         [&](auto& p) { make(p, kPlain, 0640); }, false},
        {"a path out through \"..\"", folder + "/../../../../elsewhere/UP.log",
         [&](auto&) { make(elsewhere + "/UP.log", kPlain, 0640); }, false},
    };
    for (const Case& test : cases) {
        test.prepare(test.path);
        EXPECT_EQ(tavrel::scanserver::giveScanLogToAdministrators(test.path, kPlain), test.given)
            << test.what;
        struct stat info {};
        // lstat looks at the entry itself, so the link case reads the link's own group; its target
        // is examined after the loop.
        ASSERT_EQ(::lstat(test.path.c_str(), &info), 0) << test.what;
        EXPECT_EQ(info.st_gid == *admin, test.given) << test.what;
    }
    // stat follows no link here, as roots is the real path. A group changed through the link would
    // show up in this result.
    struct stat info {};
    ASSERT_EQ(::stat(roots.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, 0u) << "root's file behind the link keeps its group";
}

} // namespace
