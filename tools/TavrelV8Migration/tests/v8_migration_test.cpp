// TavrelV8Migration, run as the installer runs it: the real program under a temporary root.
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/owned_file.h"
#include "platform/testsupport/testsupport.h"
#include "tools/TavrelV8Migration/v8_migration.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for waiting on a child process. The waits poll and stop as soon as their condition
// holds, so only a failing run lasts this long.
constexpr auto kPatience = 30s;

// Runs the program with these arguments; its exit status, or -1 when it did not exit.
int runTool(const std::vector<std::string>& arguments) {
    // The strings must outlive the exec call, since the pointer array built in the child refers to
    // their storage.
    std::vector<std::string> argv = {V8MIGRATION_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> pointers;
        for (std::string& argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    int status = 0;
    // The fork result is checked first because waitpid(-1) would wait for any child, such as a
    // sleep started by a login item test. A failed exec shows up as exit status 127, not as -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Reads to the end of the stream without asking for the size, so it also works for /proc files,
// which report size 0. A file that cannot be opened gives an empty string.
std::string readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A failed ASSERT_TRUE leaves only this helper; the calling test records the failure and carries
// on.
void writeDictionary(const std::string& path, const pl::Dictionary& dictionary) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(pl::writeFile(path, pl::Value(dictionary), pl::Format::Xml));
}

pl::Dictionary readDictionary(const std::string& path) {
    pl::DecodeResult decoded = pl::readFile(path);
    if (!decoded || decoded.value->ifDictionary() == nullptr) {
        // ASSERT macros need a void function, so the failure is recorded by hand and an empty
        // dictionary lets the caller continue.
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return *decoded.value->ifDictionary();
}

class MigrationTest : public ::testing::Test {
  protected:
    std::string current() const { return paths::resolve(paths::kCommonPreferences); }
    std::string managedCopy() const { return paths::resolve(paths::kManagedCopyCommonPreferences); }
    std::string notification() const { return paths::resolve(kOldNotificationPreferences); }

    // GoogleTest builds a new fixture for each test, so the root lasts for one test. It is
    // destroyed after TearDown, when child processes started under it have already ended.
    testing::ScopedRoot root;
};

TEST_F(MigrationTest, SettingsCasesOfTheTwoMigrationSteps) {
    // An empty optional means that the old file is absent in that case.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<pl::Dictionary> managedCopy;
        std::optional<pl::Dictionary> notification;
        pl::Dictionary expected;
    };
    // AutoLaunch is false here and true in the first case's managed copy, so the result shows
    // which side won.
    const pl::Dictionary currentSettings = {{"AutoLaunch", pl::Value(false)},
                                            {"LogFilePath", pl::Value("/var/log/current.log")}};
    // In the second case the managed step runs first and keeps /var/log/current.log, because it
    // only adds missing keys; the logging step then assigns /var/log/old.log over it. AutoLaunch
    // is in neither old file and stays false.
    const Case cases[] = {
        {"a key in both keeps the current value, a missing key is added",
         {"v8settings"},
         pl::Dictionary{{"AutoLaunch", pl::Value(true)}, {"AlertType", pl::Value("N")}},
         std::nullopt,
         {{"AutoLaunch", pl::Value(false)},
          {"AlertType", pl::Value("N")},
          {"LogFilePath", pl::Value("/var/log/current.log")}}},
        {"the old LogFilePath wins over the current one and the managed copy's",
         {"v8settings"},
         pl::Dictionary{{"LogFilePath", pl::Value("/var/log/managed.log")}},
         pl::Dictionary{{"LogFilePath", pl::Value("/var/log/old.log")}},
         {{"AutoLaunch", pl::Value(false)}, {"LogFilePath", pl::Value("/var/log/old.log")}}},
        {"notification settings without LogFilePath change nothing",
         {"v8settings"},
         std::nullopt,
         pl::Dictionary{{"Other", pl::Value(1)}},
         currentSettings},
        {"no argument changes nothing",
         {},
         pl::Dictionary{{"AlertType", pl::Value("N")}},
         pl::Dictionary{{"LogFilePath", pl::Value("/var/log/old.log")}},
         currentSettings},
        {"another argument changes nothing",
         {"settings"},
         pl::Dictionary{{"AlertType", pl::Value("N")}},
         pl::Dictionary{{"LogFilePath", pl::Value("/var/log/old.log")}},
         currentSettings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one root, so old files left by the previous case must go. Removing a
        // file that does not exist is not an error.
        fs::remove(managedCopy());
        fs::remove(notification());
        writeDictionary(current(), currentSettings);
        if (c.managedCopy) {
            writeDictionary(managedCopy(), *c.managedCopy);
        }
        if (c.notification) {
            writeDictionary(notification(), *c.notification);
        }
        // The tool exits 0 even when it migrates nothing, so the comparison of the settings is the
        // real check.
        EXPECT_EQ(runTool(c.arguments), 0);
        EXPECT_EQ(readDictionary(current()), c.expected);
    }
}

// With no old file to read, each step returns before it opens the current settings, so nothing is
// written.
TEST_F(MigrationTest, NoOldFilesLeavesTheCurrentFileByteForByteWithItsInode) {
    writeDictionary(current(), {{"AutoLaunch", pl::Value(false)}});
    const std::string before = readBytes(current());
    struct stat beforeStat {};
    ASSERT_EQ(::stat(current().c_str(), &beforeStat), 0);

    EXPECT_EQ(runTool({"v8settings"}), 0);

    struct stat afterStat {};
    ASSERT_EQ(::stat(current().c_str(), &afterStat), 0);
    EXPECT_EQ(readBytes(current()), before);
    // Equal bytes alone would not reveal a rewrite with identical content; a replaced file would
    // have another inode.
    EXPECT_EQ(afterStat.st_ino, beforeStat.st_ino);
}

// Both old files are readable, so it is the missing current file that stops each step.
TEST_F(MigrationTest, MissingCurrentFileIsNotCreated) {
    writeDictionary(managedCopy(), {{"AlertType", pl::Value("N")}});
    writeDictionary(notification(), {{"LogFilePath", pl::Value("/var/log/old.log")}});

    EXPECT_EQ(runTool({"v8settings"}), 0);
    EXPECT_FALSE(fs::exists(current()));
}

TEST_F(MigrationTest, MergedFileIsANewFileWithTheOldOwnerAndMode) {
    const std::optional<uid_t> owner = testing::otherUser();
    // Without another user to give the file to, the test's own user is expected, and the owner
    // check then shows little.
    const uid_t expectedOwner = owner.value_or(::geteuid());
    const std::vector<std::uint8_t> bytes =
        *pl::encode(pl::Value(pl::Dictionary{{"AutoLaunch", pl::Value(false)}}), pl::Format::Xml)
             .bytes;
    // Mode 0640 differs from the 0644 that a new file commonly gets, so a mode that was not
    // carried over is noticed.
    testing::writeFileWithOwner(current(), std::string(bytes.begin(), bytes.end()), expectedOwner,
                                0640);
    struct stat before {};
    ASSERT_EQ(::stat(current().c_str(), &before), 0);
    // Only one old file is written, so the current file is replaced once; after two replacements
    // the first inode number could be in use again.
    writeDictionary(managedCopy(), {{"AlertType", pl::Value("N")}});

    EXPECT_EQ(runTool({"v8settings"}), 0);

    struct stat after {};
    ASSERT_EQ(::stat(current().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the daemon reloads on a changed inode";
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, expectedOwner);
    EXPECT_EQ(readDictionary(current()).count("AlertType"), 1u);
}

TEST_F(MigrationTest, LinkAtTheCurrentPathIsReplacedAndItsTargetUntouched) {
    const std::string target = root.path() + "/elsewhere.plist";
    writeDictionary(target, {{"AutoLaunch", pl::Value(false)}});
    const std::string targetBefore = readBytes(target);
    // create_symlink does not make parent folders.
    fs::create_directories(fs::path(current()).parent_path());
    fs::create_symlink(target, current());
    writeDictionary(notification(), {{"LogFilePath", pl::Value("/var/log/old.log")}});

    EXPECT_EQ(runTool({"v8settings"}), 0);

    // is_symlink looks at the path itself, so this fails if the tool wrote through the link.
    EXPECT_FALSE(fs::is_symlink(current()));
    EXPECT_EQ(readDictionary(current()).at("LogFilePath"), pl::Value("/var/log/old.log"));
    EXPECT_EQ(readBytes(target), targetBefore);
}

// Login items and the old agent's processes.

class LoginItemsTest : public MigrationTest {
  protected:
    std::string bundle() const { return paths::resolve(kOldAgentBundle); }
    std::string autostart(const std::string& name) const {
        return paths::resolve(kGlobalLoginItemsDir) + "/" + name;
    }

    // The Exec line of a program path, quoted as desktop entries quote paths with spaces.
    static std::string quoted(const std::string& program) { return "\"" + program + "\""; }

    // The Exec text is written as given; callers quote it where they need to.
    void writeEntry(const std::string& name, const std::string& exec) {
        fs::create_directories(paths::resolve(kGlobalLoginItemsDir));
        std::ofstream(autostart(name))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
    }

    // Starts a copy of sleep(1) installed at `path`, so that its short name is the file's.
    pid_t startProgramAt(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        // A copy is needed, not a link: /proc/<pid>/exe names the file behind a link, and the tool
        // matches processes by that path.
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Recorded at once, so that TearDown ends the child even if a later assertion fails.
        children.push_back(pid);
        return pid;
    }

    // The kernel cuts this name to 15 characters; TavrelUIServer has 14 and fits. The file ends in
    // a newline, which is removed.
    static std::string shortName(pid_t pid) {
        std::string name = readBytes("/proc/" + std::to_string(pid) + "/comm");
        return name.substr(0, name.find('\n'));
    }

    // Waits until the program runs (its image replaced sleep's caller).
    static bool eventuallyNamed(pid_t pid, const std::string& name) {
        // Until exec succeeds the child still runs the test's own image, and the tool would not
        // recognise it by its executable path.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (shortName(pid) == name) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The signal that ended the child, 0 while it runs.
    static int killedBy(pid_t pid) {
        // A successful waitpid reaps the child, so the signal can be learnt only once; later calls
        // answer 0 as if it still ran. A child that exited by itself gives -1.
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) {
            return 0;
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    void TearDown() override {
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    std::vector<pid_t> children;
};

TEST_F(LoginItemsTest, OnlyTheOldBundlesLoginItemIsRemoved) {
    const std::string inBundle = bundle() + "/Contents/MacOS/TavrelUIServer";
    writeEntry("old-agent.desktop", quoted(inBundle));
    // Only the first word of Exec counts: the quoted path ends at its closing quote and --login is
    // ignored.
    writeEntry("old-agent-with-arguments.desktop", quoted(inBundle) + " --login");
    // Kept for its file name alone, although its program lies in the old bundle.
    writeEntry("com.tavrel.uiserver.desktop", quoted(inBundle));
    writeEntry("other.desktop", root.path() + "/bin/TavrelUIServer");
    // Begins with the bundle's path but normalises to a sibling: /a/Old.app/../TavrelUIServer
    // becomes /a/TavrelUIServer. A plain prefix comparison would remove it.
    writeEntry("climbing-out.desktop", quoted(bundle() + "/../TavrelUIServer"));

    EXPECT_EQ(runTool({"login_items"}), 0);

    EXPECT_FALSE(fs::exists(autostart("old-agent.desktop")));
    EXPECT_FALSE(fs::exists(autostart("old-agent-with-arguments.desktop")));
    EXPECT_TRUE(fs::exists(autostart("com.tavrel.uiserver.desktop")));
    EXPECT_TRUE(fs::exists(autostart("other.desktop")));
    EXPECT_TRUE(fs::exists(autostart("climbing-out.desktop")));
}

TEST_F(LoginItemsTest, OnlyTheAgentRunFromTheOldBundleIsKilled) {
    const pid_t fromBundle = startProgramAt(bundle() + "/Contents/MacOS/TavrelUIServer");
    const pid_t elsewhere = startProgramAt(root.path() + "/home/user/TavrelUIServer");
    ASSERT_TRUE(eventuallyNamed(fromBundle, "TavrelUIServer"));
    ASSERT_TRUE(eventuallyNamed(elsewhere, "TavrelUIServer"));
    // The tool looks for processes only after it has removed a login item, so without this entry
    // neither program would be killed.
    writeEntry("old-agent.desktop", quoted(bundle() + "/Contents/MacOS/TavrelUIServer"));

    EXPECT_EQ(runTool({"login_items"}), 0);

    int signal = 0;
    // The kill is sent before the tool exits, but the child may take a moment to end. The answer
    // is stored because reaping reports it only once.
    tavrel::testing::eventually([&] { return (signal = killedBy(fromBundle)) != 0; }, kPatience);
    EXPECT_EQ(signal, SIGKILL);
    EXPECT_EQ(killedBy(elsewhere), 0) << "a program that only shares the name runs on";
}

TEST_F(LoginItemsTest, NoOldLoginItemKillsNothing) {
    const pid_t fromBundle = startProgramAt(bundle() + "/Contents/MacOS/TavrelUIServer");
    ASSERT_TRUE(eventuallyNamed(fromBundle, "TavrelUIServer"));
    // The current agent's entry is skipped by name, so nothing is removed and the process search
    // never starts, though a program from the bundle is running.
    writeEntry("com.tavrel.uiserver.desktop", quoted(bundle() + "/Contents/MacOS/TavrelUIServer"));

    EXPECT_EQ(runTool({"login_items"}), 0);

    // The tool has ended: a kill it sent would already have been delivered.
    EXPECT_EQ(::kill(fromBundle, 0), 0);
    // Signal 0 also succeeds for a killed child that has not been reaped, so this check is the one
    // that proves it still runs.
    EXPECT_EQ(killedBy(fromBundle), 0);
}

} // namespace
} // namespace tavrel::migration
