/*
 * Scans infected files with options to disinfect, move or delete them, then compares the actions
 * in the threat event with what is on disk. Two tests replace a folder by a link in the middle of
 * an operation through a hook of the file manager. That hook is static state shared by all tests,
 * so the fixture clears it after each one. The last test calls the file manager directly, without
 * a scan.
 */
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/tests/kit_fixture.h"
#include "outside/scankit/threat_keys.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit::testing {
namespace {

// A uid that is neither root nor the test's, for foreign owners.
constexpr uid_t kOtherUser = 4242;

struct Moved {
    pl::Array actions;
    std::string filePath;
};

class InfectedFileActions : public KitTest {
  protected:
    // Runs even after a failed assertion. The hooks capture the fixture, so one left installed
    // would refer to an object that is gone.
    void TearDown() override { QDMFileManager::setCheckedHookForTesting(nullptr); }

    // Scans one file with these options; the actions and final path of its threat event.
    Moved scanWith(const std::string& file, pl::Dictionary options) {
        auto scan = scanOf({file}, std::move(options));
        auto executor = QDMScanExecutor::executorForScan(scan);
        // The recorder is attached before the start, so that no early event is missed.
        EventRecorder recorder(executor.get());
        scan->setExecutor(executor);
        executor->start();
        executor->waitUntilFinished();
        const auto events = recorder.events();
        EXPECT_EQ(events.size(), 1u);
        // The expectation above does not stop the test, so an empty list has to be caught before
        // its first element is used.
        if (events.empty()) {
            return {};
        }
        const pl::Value& components = events[0].at(std::string(QDMThreatComponents));
        return {*events[0].at(std::string(QDMThreatActions)).ifArray(),
                components.ifArray()->front().find(QDMThreatComponentFilePath)->stringOr("")};
    }

    static pl::Dictionary moveInto(const std::string& folder) {
        return {{std::string(QDMScanInfectedFileKey), true},
                {std::string(QDMScanInfectedFileActionKey), 0},
                {std::string(QDMScanInfectedFolderKey), folder}};
    }

    std::string infected(const std::string& relative) {
        // The owner may write, the group may read and others may do nothing: a mode that a move
        // has to carry over deliberately.
        return writeFile(relative, "payload " + kTrojanMarker + "\n", 0640);
    }
};

TEST_F(InfectedFileActions, DisinfectThenCheckClean) {
    const std::string file = writeFile("d/test.com", orvex::dataset::standardTestFile() + "\n");
    const Moved result = scanWith(file, {{std::string(QDMScanAutoDisinfectKey), true}});
    EXPECT_EQ(result.actions, (pl::Array{QDMThreatActionDisinfected}));
    // The whole content, including the newline added after the test file's text, is expected to be
    // gone, while the file itself remains.
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    // The trojan has no disinfection, so the same option must report that instead of claiming
    // success.
    const std::string stubborn = infected("d/stubborn.bin");
    EXPECT_EQ(scanWith(stubborn, {{std::string(QDMScanAutoDisinfectKey), true}}).actions,
              (pl::Array{QDMThreatActionDisinfectionUnavailable}));
}

TEST_F(InfectedFileActions, MoveKeepsModeOwnerAndTimesOnOneAndAcrossFileSystems) {
    // Used for its unique name as well: dropping the first four characters turns "/tmp/abc" into
    // "/abc", and so into "/dev/shm/abc".
    tavrel::testing::ScopedTempDir otherFileSystem;
    struct Case {
        const char* what;
        std::string folder;
    } cases[] = {
        {"same file system", path("quarantine")},
        {"across file systems", "/dev/shm" + otherFileSystem.path().substr(4)},
    };
    struct stat shm {};
    struct stat here {};
    ASSERT_EQ(::stat("/dev/shm", &shm), 0);
    ASSERT_EQ(::stat(root_.path().c_str(), &here), 0);
    // Within one file system a rename is enough and keeps everything by itself. Only on two
    // different ones must the file be copied, with its mode, owner and times set anew.
    ASSERT_NE(shm.st_dev, here.st_dev) << "the test needs /dev/shm on another file system";
    for (const Case& c : cases) {
        const std::string file = infected(std::string("m/") + c.what + ".bin");
        // Only root can give a file away; for other users the owner compared below is their own.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
        }
        struct stat before {};
        // Taken after the change of owner, so it describes the file exactly as the scan will meet
        // it.
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const Moved result = scanWith(file, moveInto(c.folder));
        EXPECT_EQ(result.actions, (pl::Array{QDMThreatActionMoved})) << c.what;
        EXPECT_EQ(result.filePath, c.folder + "/" + std::string(c.what) + ".bin") << c.what;
        struct stat after {};
        ASSERT_EQ(::stat(result.filePath.c_str(), &after), 0) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        EXPECT_EQ(after.st_gid, before.st_gid) << c.what;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
        struct stat folder {};
        ASSERT_EQ(::stat(c.folder.c_str(), &folder), 0);
        // The folder did not exist before the move. It must belong to the scanning user, not to
        // the owner of the file put into it.
        EXPECT_EQ(folder.st_uid, ::geteuid()) << c.what;
        if (::geteuid() == 0) {
            EXPECT_EQ(folder.st_mode & 07777, 0700u) << c.what;
        }
    }
    // The temporary directory object cleans up its own path only, so the folder under /dev/shm is
    // removed by hand.
    std::filesystem::remove_all("/dev/shm" + otherFileSystem.path().substr(4));
}

TEST_F(InfectedFileActions, SecondFileOfTheSameNameGetsAFreshName) {
    const std::string first = infected("n1/same.bin");
    const std::string second = infected("n2/same.bin");
    EXPECT_EQ(scanWith(first, moveInto(path("q"))).filePath, path("q/same.bin"));
    // The number goes after the whole name, extension included, and the file moved earlier keeps
    // its name.
    EXPECT_EQ(scanWith(second, moveInto(path("q"))).filePath, path("q/same.bin 1"));
}

TEST_F(InfectedFileActions, LinkedOrForeignFolderIsRefusedAndNothingMoves) {
    std::filesystem::create_directories(path("real"));
    ASSERT_EQ(::symlink(path("real").c_str(), path("linked").c_str()), 0);
    std::filesystem::create_directories(path("holder"));
    ASSERT_EQ(::symlink(path("real").c_str(), path("holder/inner").c_str()), 0);
    std::filesystem::create_directories(path("foreign"));
    const uid_t foreignOwner = ::geteuid() == 0 ? kOtherUser : 0;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path("foreign").c_str(), foreignOwner, foreignOwner), 0);
    }
    // The link is the folder itself, then its parent, then a step in the middle of the path; the
    // last two are a folder of another owner and the root.
    const std::string folders[] = {path("linked"), path("linked/sub"), path("holder/inner/q"),
                                   path("foreign"), "/"};
    for (const std::string& folder : folders) {
        // The file is written anew in each round, so a round does not depend on what the previous
        // one left.
        const std::string file = infected("r/file.bin");
        EXPECT_EQ(scanWith(file, moveInto(folder)).actions, (pl::Array{QDMThreatActionMoveFailed}))
            << folder;
        EXPECT_TRUE(std::filesystem::exists(file)) << folder;
    }
    // An empty folder behind the links shows that nothing was written through them before the
    // refusal.
    EXPECT_TRUE(std::filesystem::is_empty(path("real")));
    EXPECT_TRUE(std::filesystem::is_empty(path("foreign")));
}

TEST_F(InfectedFileActions, ParentSwappedForALinkMidMoveIsRefused) {
    const std::string file = infected("victim/dir/file.bin");
    // What the link will point to: a file there must not move.
    const std::string target = infected("protected/file.bin");
    // The hook moves the real folder aside and puts a link in its place. The path checked before
    // now leads to protected/file.bin, while the scanned file sits in victim/moved-away.
    QDMFileManager::setCheckedHookForTesting([this] {
        std::filesystem::rename(path("victim/dir"), path("victim/moved-away"));
        std::filesystem::create_directory_symlink(path("protected"), path("victim/dir"));
    });
    EXPECT_EQ(scanWith(file, moveInto(path("q"))).actions, (pl::Array{QDMThreatActionMoveFailed}));
    QDMFileManager::setCheckedHookForTesting(nullptr);
    // Both files must stay where they are: the one behind the link and the one that was scanned.
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(path("victim/moved-away/file.bin")));
    EXPECT_FALSE(std::filesystem::exists(path("q/file.bin")));
}

TEST_F(InfectedFileActions, DeleteOrRefuse) {
    const pl::Dictionary remove{{std::string(QDMScanInfectedFileKey), true},
                                {std::string(QDMScanInfectedFileActionKey), 1}};
    const std::string file = infected("del/file.bin");
    // This first deletion runs without a hook and shows that the options work, so the refusal
    // below can be put down to the swapped folder.
    EXPECT_EQ(scanWith(file, remove).actions, (pl::Array{QDMThreatActionDeleted}));
    EXPECT_FALSE(std::filesystem::exists(file));

    const std::string kept = infected("del2/dir/file.bin");
    const std::string target = infected("protected2/file.bin");
    // The same swap as for the move: going by the path alone would now delete protected2/file.bin.
    QDMFileManager::setCheckedHookForTesting([this] {
        std::filesystem::rename(path("del2/dir"), path("del2/away"));
        std::filesystem::create_directory_symlink(path("protected2"), path("del2/dir"));
    });
    EXPECT_EQ(scanWith(kept, remove).actions, (pl::Array{QDMThreatActionDeleteFailed}));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(path("del2/away/file.bin")));
}

TEST(FileManager, ExistenceAndDisplayNames) {
    tavrel::testing::ScopedTempDir dir;
    QDMFileManager& manager = QDMFileManager::defaultManager();
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    // A link whose target is missing still counts as existing, so the question is about the entry
    // itself and not what it points to.
    EXPECT_TRUE(manager.fileExistsAtPath(dir / "dangling"));
    EXPECT_FALSE(manager.fileExistsAtPath(dir / "missing"));
    EXPECT_FALSE(manager.fileExistsAtPath(""));
    EXPECT_EQ(manager.displayNameAtPath("/a/b/c.txt"), "c.txt");
    // A trailing slash is ignored, so the last real component is shown; the root has none and is
    // shown as itself.
    EXPECT_EQ(manager.displayNameAtPath("/a/b/"), "b");
    EXPECT_EQ(manager.displayNameAtPath("/"), "/");
    // Removal is refused for a directory and for a path that is not absolute.
    EXPECT_FALSE(manager.removeFileAtPath(dir.path()));
    EXPECT_FALSE(manager.removeFileAtPath("relative/file"));
}

} // namespace
} // namespace scankit::testing
