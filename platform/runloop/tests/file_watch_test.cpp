/*
 * Checks that a file watch reports changes by the index of the path in the list it was given.
 * Files are changed on disk between passes of the loop, and the callback appends each reported
 * index to a vector, which is compared with the expected list. Starting the watch comes before the
 * first change, and the loop must run for notices to arrive.
 */
#include "platform/runloop/file_watch.h"
#include "platform/testsupport/eventually.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

class FileWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/tavrel-watch-XXXXXX";
        // mkdtemp writes the generated name over the X's, so it needs the writable array above and
        // not a string literal.
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const char* name) const { return (folder_ / name).string(); }

    static void write(const std::string& path, const char* text) {
        // The stream is a temporary, so the text is flushed and the file closed before this
        // returns; the change is complete when the loop next runs.
        std::ofstream(path, std::ios::trunc) << text;
    }

    std::filesystem::path folder_;
};

// Replaced by rename (as atomic writers save), written in place, removed, or created: each is
// reported for its own file only, once per drained batch, and files beside it are ignored.
TEST_F(FileWatchTest, ReportsEachWatchedFileThatChanges) {
    RunLoop loop;
    const std::vector<std::string> paths = {path("a.plist"), path("b.plist")};
    write(paths[0], "first");
    std::vector<std::size_t> changed;
    std::string error;
    auto watch = FileWatch::start(
        loop, paths, [&](std::size_t index) { changed.push_back(index); }, &error);
    ASSERT_TRUE(watch) << error;

    const struct {
        const char* what;
        std::function<void()> change;
        std::vector<std::size_t> expected;
    } cases[] = {
        {"replaced by rename",
         [&] {
             write(path("a.tmp"), "second");
             // The temporary file lies in the same folder, so the rename replaces the target in
             // one step. Writing it also touches an unwatched name, which must give no notice of
             // its own.
             static_cast<void>(std::rename(path("a.tmp").c_str(), paths[0].c_str()));
         },
         {0}},
        {"written in place", [&] { write(paths[1], "new"); }, {1}},
        {"removed", [&] { std::filesystem::remove(paths[0]); }, {0}},
        {"a file beside them", [&] { write(path("other"), "x"); }, {}},
        {"both in one batch",
         [&] {
             write(paths[0], "again");
             write(paths[1], "again");
             write(paths[0], "and again");
         },
         {0, 1}},
    };
    for (const auto& c : cases) {
        changed.clear();
        c.change();
        // With nothing expected there is no condition to wait for, and the quiet run below does
        // the checking.
        if (!c.expected.empty()) {
            loop.runUntil([&] { return changed.size() >= c.expected.size(); }, 30s);
        }
        // Nothing more comes: no second notice of a change, none for a file not watched.
        tavrel::testing::runToShowNothingHappens(loop, 50ms);
        EXPECT_EQ(changed, c.expected) << c.what;
    }
}

TEST_F(FileWatchTest, MissingFolderIsAnError) {
    RunLoop loop;
    std::string error;
    EXPECT_FALSE(FileWatch::start(
        loop, {path("absent/file")}, [](std::size_t) {}, &error));
    // The message has to name the path that failed; the file's parent folder does not exist here.
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
}

} // namespace
} // namespace tavrel
