// The install helper run as a program under a temporary root: every unsafe payload is refused
// whole, with nothing written to the product folder and a failure in its exit status and status
// file; and the path rule it applies to every payload entry.
#include "outside/helpers/fitwell/fitwell_files.h"
#include "outside/helpers/fitwell/fitwell_install.h"
#include "platform/process/process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavrel::fitwell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so callers can poll for a file that isn't there yet.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `folder` with its bytes (links and folders by kind only).
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        entries[name] = entry.is_regular_file() ? readWhole(entry.path()) : "<folder>";
    }
    return entries;
}

// The rejected paths include empty components as well as dots: "Library/x/" fails because
// splitting at its trailing slash leaves an empty part after "x".
TEST(FitwellPaths, OnlyPlainRelativePathsAreSafe) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {{"Library/Tavrel Anti-Virus/VDB/orvex.vdb", true},
                 {"a", true},
                 {"", false},
                 {"/etc/passwd", false},
                 {"../etc/passwd", false},
                 {"Library/../../etc", false},
                 {"Library/./x", false},
                 {"Library//x", false},
                 {"Library/x/", false},
                 {"..", false}};
    for (const auto& row : cases) {
        EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.path;
    }
}

// The text puts a header line and a comment before the section, a blank line inside it and another
// section after it. Each of "a.jdf 00" and "b.jdf 11" gives only its first word, and "zip" is left
// out because [archinfo] has ended the section.
TEST(FitwellContainer, ListsTheDataFilesSectionOnly) {
    EXPECT_EQ(containerDataFiles("OrvexContainer 1\n# x\n[datafiles]\na.jdf 00\n\nb.jdf 11\n"
                                 "[archinfo]\nzip Zip\n"),
              (std::vector<std::string>{"a.jdf", "b.jdf"}));
}

// Each test gets its own temporary root holding an installed product whose container lists
// old.jdf, and a package whose container lists new.jdf instead. As built, the package is one the
// helper accepts; the refusal rows start from it and change one thing.
class FitwellRefusals : public ::testing::Test {
  public:
    // Tests with several rows call this again after deleting the package. It rewrites the
    // product's container and old.jdf but removes nothing, so files placed by an earlier
    // installation, such as new.jdf, stay in the product folder.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_FAIL() << "the helper runs as root";
        }
        fs::create_directories(root_.path() + "/tmp");
        fs::create_directories(product() + "/VDB");
        fs::create_directories(product() + "/JDF");
        std::ofstream(product() + "/VDB/orvex.vdb")
            << "OrvexContainer 1\n[datafiles]\nold.jdf 00\n";
        std::ofstream(product() + "/JDF/old.jdf") << "OrvexData 1\n";
        fs::create_directories(payload() + "/Library/Tavrel Anti-Virus/JDF");
        fs::create_directories(payload() + "/Library/Tavrel Anti-Virus/VDB");
        std::ofstream(package() + "/Contents/Info.plist") << "<plist><dict/></plist>";
        std::ofstream(payload() + "/Library/Tavrel Anti-Virus/JDF/new.jdf") << "OrvexData 1\n#n\n";
        std::ofstream(payload() + "/Library/Tavrel Anti-Virus/VDB/orvex.vdb")
            << "OrvexContainer 1\n[datafiles]\nnew.jdf 00\n";
    }

    std::string product() const { return root_.path() + std::string(kProductFolder); }
    std::string package() const { return root_.path() + "/package"; }
    std::string payload() const { return package() + "/" + std::string(kPayloadFolder); }

    // Runs the helper on `argument`; answers its exit status and the status file's status.
    std::pair<int, std::uint32_t> run(const std::string& argument) {
        process::LaunchOptions options;
        options.path = TAVREL_FITWELL;
        options.arguments = {"Fitwell", argument};
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        std::string error;
        process::ChildProcess child = process::launch(options, &error);
        EXPECT_TRUE(child) << error;
        const std::optional<process::ExitStatus> ended = child.waitForExit(60s);
        EXPECT_TRUE(ended && !ended->signaled);
        const std::string words = readWhole(root_.path() + std::string(kStatusFile));
        // Starting from kRunning keeps a missing or wrongly sized status file from passing for an
        // outcome of 0 or 1.
        std::uint32_t status = kRunning;
        if (words.size() == kStatusFileSize) {
            std::memcpy(&status, words.data() + 4, sizeof status);
        }
        return {ended ? ended->code : -1, status};
    }

    testing::ScopedRoot root_;
};

TEST_F(FitwellRefusals, AnUnsafePayloadIsRefusedWholeWithNothingWritten) {
    const std::string inside = payload() + "/Library/Tavrel Anti-Virus";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string(const FitwellRefusals&)> argument;
    };
    const auto asBuilt = [](const FitwellRefusals& f) { return f.package(); };
    // The two links, the device and the FIFO fail the test for regular files, and cron.conf the
    // test for the product prefix. old.jdf is listed by the container in force and differs in
    // bytes. The last two rows are refused on the package path, before the payload is looked at.
    const Case cases[] = {
        {"a link to a file outside",
         [&] { fs::create_symlink("/etc/passwd", inside + "/JDF/link.jdf"); }, asBuilt},
        {"a link to a folder", [&] { fs::create_directory_symlink("/etc", inside + "/etc"); },
         asBuilt},
        {"a device",
         [&] {
             ASSERT_EQ(::mknod((inside + "/JDF/null.jdf").c_str(), S_IFCHR | 0644, makedev(1, 3)),
                       0);
         },
         asBuilt},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((inside + "/JDF/fifo.jdf").c_str(), 0644), 0); },
         asBuilt},
        {"a file outside the product folder",
         [&] {
             fs::create_directories(payload() + "/etc");
             std::ofstream(payload() + "/etc/cron.conf") << "x\n";
         },
         asBuilt},
        {"a data file in force with other bytes",
         [&] { std::ofstream(inside + "/JDF/old.jdf") << "OrvexData 1\n#other\n"; }, asBuilt},
        {"a relative package path", [] {}, [](const FitwellRefusals&) { return "package"; }},
        {"a package path with \"..\"", [] {},
         [](const FitwellRefusals& f) { return f.package() + "/../package"; }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Without a fresh package a link or device from an earlier row would still be there and
        // could cause the refusal in place of this row's change.
        fs::remove_all(package());
        SetUp();
        row.arrange();
        const auto before = snapshot(product());
        // The first 1 is the exit status and the second the word in the status file; finish()
        // writes the one and returns the other from the same value.
        EXPECT_EQ(run(row.argument(*this)), std::make_pair(1, std::uint32_t{1}));
        EXPECT_EQ(snapshot(product()), before);
        EXPECT_FALSE(fs::exists(root_.path() + "/etc/cron.conf"));
    }
}

// A command line it does not take is answered before anything is made under the root: no status
// file tells the daemon of an installation that never was.
TEST_F(FitwellRefusals, AWrongCommandLineIsAnsweredBeforeTheStatusFileIsMade) {
    const struct {
        const char* argument;
        int exitStatus;
    } cases[] = {{"--help", 0}, {"--no-such-option", 2}, {"-p", 2}};
    const std::string runFolder = root_.path() + "/var/run";
    for (const auto& each : cases) {
        EXPECT_EQ(run(each.argument).first, each.exitStatus) << each.argument;
        // The status file lies below this folder, so its absence shows that not even the folders
        // for it were made.
        EXPECT_FALSE(fs::exists(runFolder)) << each.argument << " made " << runFolder;
        fs::remove_all(runFolder);
    }
}

// While one helper works, a second one leaves its status file and the product folder alone.
TEST_F(FitwellRefusals, ASecondHelperRefusesWhileOneWorks) {
    const std::string hooks = root_.path() + std::string(kTestHooks);
    // The helper pauses at this stage after it has locked its status file and before it reads the
    // package, so the lock is held and nothing is installed yet. The 0644 set below matters: hooks
    // that group or others may write are ignored.
    std::ofstream(hooks) << "pause start\n";
    ::chmod(hooks.c_str(), 0644);
    process::LaunchOptions options;
    options.path = TAVREL_FITWELL;
    options.arguments = {"Fitwell", package()};
    options.environment = {"TAVREL_ROOT=" + root_.path()};
    process::ChildProcess first = process::launch(options);
    ASSERT_TRUE(first);
    // The marker is made empty and then names the stage: only its name says the helper waits.
    ASSERT_TRUE(testing::eventually([&] { return readWhole(hooks + ".paused") == "start"; }, 30s));
    const std::string status = readWhole(root_.path() + std::string(kStatusFile));
    // The hooks file and its marker lie in the product folder, so this snapshot has to wait until
    // the marker is complete.
    const auto before = snapshot(product());

    // It gets the same hooks, so a second helper that got past the lock would stop at the pause
    // instead of ending with 1.
    process::ChildProcess second = process::launch(options);
    ASSERT_TRUE(second);
    const std::optional<process::ExitStatus> refused = second.waitForExit(60s);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->exitedWith(1));
    EXPECT_EQ(readWhole(root_.path() + std::string(kStatusFile)), status);
    EXPECT_EQ(snapshot(product()), before);

    // Removing the hooks file frees the first helper, which looks for the pause line again every
    // 10 ms; it then has to complete its installation.
    fs::remove(hooks);
    const std::optional<process::ExitStatus> installed = first.waitForExit(60s);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->exitedWith(0));
}

// A plain user's process that made `arrange` and holds a write lock on `locked` (when given)
// until it is stopped.
pid_t holdAsPlainUser(const std::function<bool()>& arrange, const std::string& locked) {
    // ready() is called only once the arrangement and the lock are both in place. A return before
    // it is a failed start, which the last check of the status path test expects as -1.
    return testing::startAsPlainUser([&](const std::function<void()>& ready) {
        if (!arrange()) {
            return;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // The descriptor has to stay open, because closing any descriptor of a file drops the
        // process's fcntl locks on it.
        const int fd = locked.empty() ? -1 : ::open(locked.c_str(), O_RDWR);
        if (!locked.empty() && (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0)) {
            return;
        }
        ready();
        ::pause();
    });
}

// The status file lies in a folder only root may write: whatever a plain user places and locks
// at its former place in the world-writable /tmp, a non-empty folder or a mount point included,
// is neither read nor touched, and root's installation goes ahead with a status file of its own.
TEST_F(FitwellRefusals, APlainUsersThingAtTheOldStatusPathHoldsNothingOff) {
    const std::string old = root_.path() + "/tmp/.com.tavrel.dzr.fitwell.pid";
    const std::string elsewhere = root_.path() + "/tmp/mine";
    const std::string status = root_.path() + std::string(kStatusFile);
    ::chmod(root_.path().c_str(), 0755);
    ::chmod((root_.path() + "/tmp").c_str(), 01777);
    // The mount of the last row stays in this test's own mount namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new namespace can still pass its mounts on to the one it was copied from; making the whole
    // tree private stops that before the tmpfs is mounted.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const struct {
        const char* name;
        std::function<bool()> arrange;
        std::string locked;
        bool covered = false; // a mount on what the user made
    } cases[] = {
        {"a locked file", [&] { return ::open(old.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644) >= 0; },
         old},
        {"a link to a locked file",
         [&] {
             return ::open(elsewhere.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644) >= 0 &&
                    ::symlink(elsewhere.c_str(), old.c_str()) == 0;
         },
         elsewhere},
        {"a link to root's status file",
         [&] { return ::symlink(status.c_str(), old.c_str()) == 0; }, ""},
        {"a folder", [&] { return ::mkdir(old.c_str(), 0755) == 0; }, ""},
        {"a folder with a file in it",
         [&] {
             return ::mkdir(old.c_str(), 0755) == 0 &&
                    ::open((old + "/x").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644) >= 0;
         },
         ""},
        {"a folder with a mount on it", [&] { return ::mkdir(old.c_str(), 0755) == 0; }, "", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(old);
        fs::remove_all(elsewhere);
        fs::remove_all(package());
        SetUp();
        const pid_t holder = holdAsPlainUser(row.arrange, row.locked);
        ASSERT_GT(holder, 0);
        if (row.covered) {
            // The mount covers the folder the user made, so its root is given to the user as well;
            // the owner check below then holds for this row too.
            ASSERT_EQ(::mount("tmpfs", old.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
            ASSERT_EQ(::chown(old.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(old.c_str(), &before), 0);
        EXPECT_EQ(run(package()), std::make_pair(0, std::uint32_t{0}));
        EXPECT_EQ(readWhole(product() + "/JDF/new.jdf"), "OrvexData 1\n#n\n");
        struct stat info {};
        ASSERT_EQ(::lstat(status.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        struct stat after {};
        ASSERT_EQ(::lstat(old.c_str(), &after), 0);
        // The same inode and owner show that the entry was neither replaced nor taken over by the
        // helper, which runs as root.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, testing::kPlainUserId);
        if (row.covered) {
            ::umount2(old.c_str(), MNT_DETACH);
        }
        // The holder is stopped only now, so any lock it took lasted through the whole
        // installation.
        testing::stopChild(holder);
    }
    // Nor can the user place anything in root's folder.
    const pid_t placer = holdAsPlainUser(
        [&] {
            ::unlink(status.c_str());
            // Without O_EXCL this would succeed on an existing file the user could write. Both the
            // unlink and the open have to fail: -1 covers the open, and the file still being there
            // covers the unlink.
            return ::open(status.c_str(), O_RDWR | O_CREAT, 0644) >= 0;
        },
        "");
    EXPECT_EQ(placer, -1);
    EXPECT_TRUE(fs::is_regular_file(status));
}

TEST_F(FitwellRefusals, ASafePayloadIsInstalledAndOldDataFilesGo) {
    EXPECT_EQ(run(package()), std::make_pair(0, std::uint32_t{0}));
    EXPECT_EQ(readWhole(product() + "/JDF/new.jdf"), "OrvexData 1\n#n\n");
    // old.jdf goes because the new container lists only new.jdf.
    EXPECT_FALSE(fs::exists(product() + "/JDF/old.jdf"));
    EXPECT_EQ(readWhole(product() + "/Receipts/TavrelAV.plist"), "<plist><dict/></plist>");
    struct stat status {};
    ASSERT_EQ(::stat((root_.path() + std::string(kStatusFile)).c_str(), &status), 0);
    // mkostemp creates the file with mode 0600, and the rename onto the final path keeps it.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

} // namespace
} // namespace tavrel::fitwell
