/*
 * Checks how MACV_isMacFile and MACV_openRF find a resource fork, either at "/..namedfork/rsrc"
 * below the path or in a companion beside the file whose name starts with "._". Ordinary folders
 * and files imitate both layouts, and the content read back shows which one was opened.
 */
#include "enginehost/engine_platform.h"
#include "platform/testsupport/testsupport.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using tavrel::testing::ScopedTempDir;

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next step.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string readAll(int fd) {
    std::string content;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

TEST(ResourceFork, NamedForkFirstThenAppleDoubleCompanion) {
    ScopedTempDir dir;
    // A path with a "/..namedfork/rsrc" below it stands for a file system that shows forks.
    std::filesystem::create_directories(dir / "emptyfork/..namedfork");
    writeFile(dir / "emptyfork/..namedfork/rsrc", "");
    std::filesystem::create_directories(dir / "fullfork/..namedfork");
    writeFile(dir / "fullfork/..namedfork/rsrc", "fork");
    writeFile(dir / "plain", "data");
    writeFile(dir / "paired", "data");
    writeFile(dir / "._paired", "companion");

    // The two answers can differ: an empty fork opens and reads as "", yet does not make the path
    // a Mac file. The name of 1100 letters is longer than Linux file systems commonly allow, and
    // both calls must simply answer no.
    struct Case {
        std::string path;
        int isMac;
        const char* opened; // nullptr: the open fails
    } cases[] = {
        {dir / "emptyfork", 0, ""},
        {dir / "fullfork", 1, "fork"},
        {dir / "plain", 0, nullptr},
        {dir / "paired", 1, "companion"},
        {dir.path() + "/" + std::string(1100, 'a'), 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MACV_isMacFile(c.path.c_str()), c.isMac) << c.path;
        const int fd = MACV_openRF(c.path.c_str(), O_RDONLY);
        if (c.opened == nullptr) {
            EXPECT_EQ(fd, -1) << c.path;
            continue;
        }
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_EQ(readAll(fd), c.opened);
        ::close(fd);
    }
    EXPECT_EQ(MACV_isMacFile(nullptr), 0);
    EXPECT_EQ(MACV_openRF(nullptr, O_RDONLY), -1);
}

TEST(ResourceFork, PathWithoutAFolderUsesTheCompanionInTheCurrentFolder) {
    ScopedTempDir dir;
    writeFile(dir / "x", "data");
    writeFile(dir / "._x", "companion");
    // The current folder belongs to the whole process. It is restored right after the two calls
    // and before any assertion, since a failed ASSERT would leave the test early; the open
    // descriptor is not affected by the change.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int isMac = MACV_isMacFile("x");
    const int fd = MACV_openRF("x", O_RDONLY);
    std::filesystem::current_path(saved);
    EXPECT_EQ(isMac, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "companion");
    ::close(fd);
}

} // namespace
