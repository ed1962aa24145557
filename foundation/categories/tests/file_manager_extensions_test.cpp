/*
 * Runs the file manager extensions against real files: building an error record, creating nested
 * folders and copying over an existing file. The folder and copy tests each work in a temporary
 * folder of their own. They judge the outcome from the file system, by lstat and by reading
 * content back, and not by return values alone; the failure cases also check which path the error
 * names.
 */
#include "foundation/categories/file_manager_extensions.h"
#include "platform/testsupport/testsupport.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace NSFileManagerExtensions;

// A file that cannot be opened gives "" rather than a failure, so a missing file shows up only in
// the caller's comparison.
std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Uses lstat so that a symbolic link is reported as itself and not as its target. A failed call is
// recorded as a test failure, but the test goes on.
struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

TEST(NSFileManagerExtensions, ErrorWithMessage) {
    const FileError error = errorWithMessage("Cannot read", "/some/file", 13);
    EXPECT_EQ(error.domain, "NSFileManager+Extensions");
    EXPECT_EQ(error.code, 13);
    EXPECT_EQ(error.message, "Cannot read");
    EXPECT_EQ(error.path, "/some/file");
}

TEST(NSFileManagerExtensions, CreatesEveryMissingFolderWithTheAttributes) {
    testing::ScopedTempDir dir;
    // Under this mask a plain mkdir with 0751 would give 0700, so finding 0751 below proves that
    // the permissions do not depend on the mask. The mask belongs to the whole process, hence its
    // restoration before the checks.
    const mode_t oldMask = umask(077);
    FileAttributes attributes;
    attributes.permissions = 0751;
    // The test's own user, because giving a folder to someone else needs privileges.
    attributes.owner = getuid();
    const std::string deep = dir / "a/b/c";
    EXPECT_TRUE(createDeepDirectoryAtPath(deep, attributes));
    umask(oldMask);
    for (const char* created : {"a", "a/b", "a/b/c"}) {
        const struct stat status = statusOf(dir / created);
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << created;
        EXPECT_EQ(status.st_mode & 07777, 0751u) << created;
    }
    // The parent that existed keeps its own permissions.
    EXPECT_EQ(statusOf(dir.path()).st_mode & 07777, 0700u);
}

TEST(NSFileManagerExtensions, ExistingFolderIsSuccessAndFileInTheWayIsNot) {
    testing::ScopedTempDir dir;
    fs::create_directories(dir / "here");
    fs::permissions(dir / "here", fs::perms(0755));
    FileAttributes attributes;
    attributes.permissions = 0700;
    // The folder has 0755 and the call asks for 0700: success with 0755 unchanged shows that the
    // attributes go only to folders the call creates.
    EXPECT_TRUE(createDeepDirectoryAtPath(dir / "here", attributes));
    EXPECT_EQ(statusOf(dir / "here").st_mode & 07777, 0755u);
    // A trailing slash must not be taken for one more, nameless folder to create.
    EXPECT_TRUE(createDeepDirectoryAtPath(dir / "here/", attributes));

    std::ofstream(dir / "file") << "x";
    FileError error;
    EXPECT_FALSE(createDeepDirectoryAtPath(dir / "file/below", attributes, &error));
    EXPECT_EQ(error.domain, "NSFileManager+Extensions");
    // The error names the component in the way, not the deeper path that was asked for.
    EXPECT_EQ(error.path, dir / "file");
    EXPECT_EQ(error.code, ENOTDIR);
}

TEST(NSFileManagerExtensions, CopyReplacesTheDestinationWithContentAndAttributes) {
    testing::ScopedTempDir dir;
    const std::string source = dir / "source";
    const std::string destination = dir / "destination";
    // The length is given because the text holds a NUL: 3 + 1 + 7 = 11 bytes. A copy that treated
    // content as a C string would stop after "new".
    std::ofstream(source, std::ios::binary) << std::string("new\0content", 11);
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    // Entry 0 is the access time and entry 1 the modification time, as utimensat takes them.
    const timespec times[2] = {{1000000000, 123}, {1100000000, 456000}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    // Longer than the 11 new bytes, so any remainder of the old content would show in the
    // comparison.
    std::ofstream(destination) << "old content that is longer";
    ASSERT_EQ(chmod(destination.c_str(), 0604), 0);
    const ino_t oldInode = statusOf(destination).st_ino;

    FileError error;
    ASSERT_TRUE(copyAndOverwriteItemAtPath(source, destination, &error)) << error.message;

    // Status first: reading the copy would move its access time.
    const struct stat copied = statusOf(destination);
    const struct stat original = statusOf(source);
    EXPECT_NE(copied.st_ino, oldInode) << "replaced by rename, not rewritten in place";
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_EQ(copied.st_uid, original.st_uid);
    EXPECT_EQ(copied.st_gid, original.st_gid);
    EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copied.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(copied.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(contentOf(destination), std::string("new\0content", 11));
    // Nothing but the two files: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(NSFileManagerExtensions, CopyFailuresLeaveTheDestinationAlone) {
    testing::ScopedTempDir dir;
    const std::string destination = dir / "destination";
    std::ofstream(destination) << "kept";
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "source") << "content";

    struct Case {
        const char* why;
        std::string source;
        std::string destination;
        std::string errorPath;
    };
    // A source that cannot be copied is named in the error; when the source is good, the
    // destination is named instead.
    const Case cases[] = {
        {"missing source", dir / "missing", destination, dir / "missing"},
        {"folder as source", dir / "folder", destination, dir / "folder"},
        {"destination in a missing folder", dir / "source", dir / "none/destination",
         dir / "none/destination"},
    };
    for (const Case& c : cases) {
        FileError error;
        EXPECT_FALSE(copyAndOverwriteItemAtPath(c.source, c.destination, &error)) << c.why;
        EXPECT_EQ(error.domain, "NSFileManager+Extensions") << c.why;
        EXPECT_EQ(error.path, c.errorPath) << c.why;
        EXPECT_FALSE(error.message.empty()) << c.why;
    }
    // The first two cases aim at this file, so one look after the loop covers both.
    EXPECT_EQ(contentOf(destination), "kept");
}

} // namespace
} // namespace tavrel
