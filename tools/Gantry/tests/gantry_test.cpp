// Gantry as installed: a real setuid-root copy under a temporary root, started by callers through
// setpriv with a request on a socket pair, against a listener of the test's own or the real
// update daemon's program (with the scripted run in place of the update run).
#include "clients/autoupdate/update_client.h"
#include "outside/scankit/authorization.h"
#include "platform/paths/paths.h"
#include "platform/plist/value.h"
#include "platform/security/authorization.h"
#include "platform/security/rights_database.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::gantry {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both names are relative to the root prefix. The tests start runs on kSecure as root, and read
// the status on kWorld.
constexpr std::string_view kSecure = paths::kUpdateSocketRoot;
constexpr std::string_view kWorld = paths::kUpdateSocket;

// Four bytes in the host's own order, because Gantry reads a length or count straight into a
// uint32_t. On a little-endian machine word(3) is 03 00 00 00.
std::string word(std::uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Eight bytes for the inode, a field that only the stream to a repair copy carries, between the
// path field and the command.
std::string word64(std::uint64_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// This process's external form: Gantry's parent is the test, as the agent is its parent.
std::string ownForm() {
    // Gantry checks the form against getppid(). setpriv replaces itself with the program it
    // starts, so the test stays Gantry's direct parent and the process id in the form matches.
    const auto form = scankit::QDMAuthorizationRef("system.privilege.admin").externalForm();
    return form ? std::string(form->begin(), form->end()) : std::string();
}

std::string pathField(const std::string& path) {
    // The length counts the closing zero byte: a path of 40 characters is sent as 41, then the 40
    // characters, then the zero. Gantry accepts the path as its own only in exactly this shape.
    return word(static_cast<std::uint32_t>(path.size() + 1)) + path + std::string(1, '\0');
}

// Each test gets a temporary root of its own with Gantry installed at kGantryProgram below it.
// Without a call to grant() the default rule holds, and without startDaemon() nothing listens on
// the update sockets.
class GantryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_FAIL() << "a setuid-root copy needs root to install";
        }
        ::chmod(root_.path().c_str(), 0755);
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences", "/Library/Caches"}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        // Gantry cuts kGantryProgram off the path of its executable to find its prefix, so a copy
        // installed here works under the temporary root without being told of it.
        installed_ = root_.path() + std::string(paths::kGantryProgram);
        install(04755, 0);
    }

    void TearDown() override {
        if (daemon_) {
            daemon_->terminate();
        }
    }

    // The owner is set before the mode because Linux clears the setuid bit of an executable when
    // its owner changes; the other order would lose the 04000 of 04755.
    void install(mode_t mode, uid_t owner) {
        fs::create_directories(fs::path(installed_).parent_path());
        fs::copy_file(TAVREL_GANTRY, installed_, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(installed_.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(installed_.c_str(), mode), 0);
    }

    // Lets everybody have the right, so that a plain user's request gets past
    // callerIsAdministrator() and the test reaches what comes after it.
    void grant() {
        ASSERT_EQ(security::setRight(security::kSystemPrivilegeAdminRight, pl::Value("allow")),
                  security::RightsStatus::Success);
    }

    // The order is the one Gantry reads in: form, path field, command. `extra` follows the
    // command, as the count and data of 'M' and 'U' do.
    std::string request(char command, const std::string& extra = "") {
        return ownForm() + pathField(installed_) + std::string(1, command) + extra;
    }

    testing::SocketPairRun asPlainUser(const std::string& bytes,
                                       const std::function<void(pid_t)>& whileRunning = {},
                                       int inheritedAsFive = -1) {
        // The qualified name is needed: inside the class, asPlainUser alone would find this method
        // and not the function that wraps a command line.
        return testing::runOnSocketPair(testing::asPlainUser({installed_}), bytes, whileRunning,
                                        {inheritedAsFive, 5});
    }

    // The real daemon, as root, with a scripted run that waits for "<root>/go" after checking.
    void startDaemon() {
        fs::create_directories(root_.path() + "/Library/Tavrel Anti-Virus");
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE,
                 root_.path() + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app",
                 fs::copy_options::recursive);
        const std::string settings = root_.path() + "/Library/Preferences/com.tavrel.dzr.plist";
        std::ofstream(settings) << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
                                   "<key>PrimaryServerURL</key><string>http://updates.example/"
                                   "</string></dict></plist>";
        ::chmod(settings.c_str(), 0644);
        const std::string script = root_.path() + "/run.script";
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before the daemon starts.
        std::ofstream(script) << "report 4\nwaitfor " << root_.path() << "/go\nreport 0\n";
        // Set only until this function returns, which is long enough for the daemon to inherit it
        // and keeps it from the programs started later.
        testing::ScopedEnv scriptEnv("TAVREL_SCRIPTED_RUN", script.c_str());
        daemon_ = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
        ASSERT_TRUE(daemon_);
        // Waiting for the line keeps the first command from racing the daemon's start.
        ASSERT_TRUE(daemon_->waitForLine("TavrelAutoUpdate ready", 60s));
    }

    // A daemon that gives no status yields -1 instead of ending the test, so a polling caller can
    // just ask again.
    std::int32_t state() {
        autoupdate::GWStatusRecord unknown{};
        unknown.state = autoupdate::kGWStateUnknown;
        const auto status = autoupdate::gw_get_status(kWorld, unknown, 5s);
        return status ? status->state : -1;
    }

    // Declared before daemon_ and so destroyed after it: the folder outlives the process that
    // works in it.
    testing::ScopedRoot root_;
    std::string installed_;
    std::unique_ptr<testing::ChildProcess> daemon_;
};

// Nothing is granted, so Gantry ends at the right check, before it reads the path. Status 1 with
// no output means refused; a request that was served but cancelled nothing gives status 0 and "N".
TEST_F(GantryTest, PlainUserUnderTheDefaultRuleIsRefusedWithoutAByte) {
    const testing::SocketPairRun run = asPlainUser(request('C'));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
}

TEST_F(GantryTest, CancelAnswersByTheDaemon) {
    grant();
    // No daemon.
    testing::SocketPairRun run = asPlainUser(request('C'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "N");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Idle: nothing to cancel.
    run = asPlainUser(request('C'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "N");
    // A run that a plain user could not cancel on the world socket.
    ASSERT_EQ(autoupdate::gw_send_command(kSecure, autoupdate::kGWUpdateNow, 5s),
              std::optional<std::uint32_t>(0));
    ASSERT_TRUE(testing::eventually([&] { return state() == autoupdate::kGWStateChecking; }));
    run = asPlainUser(request('C'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Y");
    EXPECT_EQ(state(), autoupdate::kGWStateCancelling);
    // The scripted run waits for this file, which is why the state could be seen as cancelling
    // above; now the run can go on and end as cancelled.
    std::ofstream(root_.path() + "/go") << "";
    EXPECT_TRUE(testing::eventually([&] { return state() == autoupdate::kGWStateCancelled; }));
}

// The setuid helper started with "-" by a plain user is not pkexec's copy: it repairs nothing and
// cancels nothing, though the path and inode it asks for are public.
TEST_F(GantryTest, PlainUsersRepairModeCancelsNothing) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(autoupdate::gw_send_command(kSecure, autoupdate::kGWUpdateNow, 5s),
              std::optional<std::uint32_t>(0));
    ASSERT_TRUE(testing::eventually([&] { return state() == autoupdate::kGWStateChecking; }));
    struct stat info {};
    ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
    // The stream has no form, just as a real repair copy's has none. The setuid bit makes the
    // effective uid 0, but the real uid is still the plain user's, and Gantry ends on that before
    // it reads a byte.
    const testing::SocketPairRun run = testing::runOnSocketPair(
        testing::asPlainUser({installed_, "-"}), pathField(installed_) + word64(info.st_ino) + "C");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(state(), autoupdate::kGWStateChecking);
    // Lets the scripted run finish instead of leaving it waiting when the daemon is terminated.
    std::ofstream(root_.path() + "/go") << "";
}

TEST_F(GantryTest, MalformedRequestsEndWithOneAndNoByte) {
    // With the right granted to everybody, a refusal below can come only from the request itself.
    grant();
    std::string otherForm = ownForm();
    otherForm[11] = static_cast<char>(otherForm[11] ^ 1); // another process id
    const std::string path = pathField(installed_);
    // Lengths 0 and 4097 lie just outside the accepted 1 to 4096. The short cases rely on the end
    // of input: a path that announces 100 bytes and brings 10 makes the exact read fail, as does a
    // missing command.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"length 0", ownForm() + word(0) + "C"},
        {"length 4097", ownForm() + word(4097) + std::string(4097, 'a') + "C"},
        {"31-byte form", ownForm().substr(0, 31)},
        {"another process's form", otherForm + path + "C"},
        {"short path", ownForm() + word(100) + std::string(10, 'a')},
        {"no command", ownForm() + path},
    };
    for (const auto& c : cases) {
        const testing::SocketPairRun run = asPlainUser(c.bytes);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.output, "") << c.what;
    }
}

TEST_F(GantryTest, OtherCommandsAsRootEndQuietly) {
    for (const char command : {'M', 'U'}) {
        // Started by root without "-", Gantry goes straight to serveCommand(), which reads the
        // command byte alone. The count 3 and "abc" stay unread, and no answer is written.
        const testing::SocketPairRun run =
            testing::runOnSocketPair({installed_}, request(command, word(3) + "abc"));
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.output, "") << command;
    }
}

// The caller's environment names another root whose rights database lets everybody in, and a
// library to preload: neither reaches Gantry. The same environment does reach a plain program.
TEST_F(GantryTest, CallersEnvironmentChangesNothing) {
    testing::ScopedTempDir other;
    ::chmod(other.path().c_str(), 0755);
    {
        // Only the other root gets the permissive rule; this test's root keeps the default. Had
        // Gantry followed the caller's TAVREL_ROOT, it would have passed the right check and
        // answered "N" with status 0.
        testing::ScopedEnv otherRoot("TAVREL_ROOT", other.path().c_str());
        grant();
    }
    const std::string marker = root_.path() + "/tmp/preloaded";
    const auto withCallersEnvironment = [&](const std::string& program) {
        return testing::asPlainUser({"/usr/bin/env", "TAVREL_ROOT=" + other.path(),
                                     std::string("LD_PRELOAD=") + TAVREL_PRELOAD_MARKER,
                                     "TAVREL_PRELOAD_MARK=" + marker, program});
    };
    const testing::SocketPairRun run = testing::runOnSocketPair(
        withCallersEnvironment(installed_), ownForm() + pathField(installed_) + "C");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    // A preloaded library would run before main, too early for startClean() to matter. It is the
    // dynamic linker that restricts LD_PRELOAD for a setuid program.
    EXPECT_FALSE(fs::exists(marker));
    // The counter-check: the same environment does create the marker through a plain program, so
    // its absence above means something.
    testing::runOnSocketPair(withCallersEnvironment("/bin/true"), "");
    EXPECT_TRUE(fs::exists(marker));
}

// While Gantry waits for a daemon that never answers, it holds none of the caller's descriptors
// and nothing of root.
TEST_F(GantryTest, WaitsAsTheCallerWithoutInheritedDescriptors) {
    grant();
    const std::string socketPath = root_.path() + std::string(kSecure);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Only root can connect to a root-owned socket of mode 0600, so a connection shows that Gantry
    // still had root at that moment.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    UniqueFd inherited(::open("/dev/null", O_RDONLY));
    std::string uids;
    // Starts as true so that the check below fails if the callback ends before it looks.
    bool fiveOpen = true;
    const testing::SocketPairRun run = asPlainUser(
        request('C'),
        [&](pid_t pid) {
            pollfd entry{listener.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&entry, 1, 30'000), 1) << "Gantry did not connect";
            const std::string proc = "/proc/" + std::to_string(pid);
            // Gantry connects first and drops root afterwards, so the uids may still be root's
            // when the connection shows up; hence the polling. The four numbers are the real,
            // effective, saved and filesystem uid.
            EXPECT_TRUE(testing::eventually([&] {
                std::ifstream status(proc + "/status");
                std::string line;
                while (std::getline(status, line)) {
                    if (line.rfind("Uid:", 0) == 0) {
                        uids = line;
                    }
                }
                return uids == "Uid:\t65534\t65534\t65534\t65534";
            })) << uids;
            // Looks at the link itself, since the target of a descriptor's link need not be a path
            // that exists.
            fiveOpen = fs::exists(fs::symlink_status(proc + "/fd/5"));
            // The accepted connection is closed at once, which ends Gantry's wait without an
            // answer and gives "N" long before its 60-second timeout.
            UniqueFd(::accept(listener.get(), nullptr, nullptr));
        },
        inherited.get());
    EXPECT_FALSE(fiveOpen);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "N");
}

TEST_F(GantryTest, CopyInAFolderAnotherUserCanWriteIsRefused) {
    grant();
    const std::string resources = fs::path(installed_).parent_path();
    // One folder directly above the executable and one further up, because Gantry checks the whole
    // way to "/". Each gets its mode back, so a run tests one bad folder at a time.
    for (const std::string& folder : {resources, root_.path() + "/Library"}) {
        ::chmod(folder.c_str(), 0777);
        const testing::SocketPairRun run = asPlainUser(request('C'));
        EXPECT_EQ(run.status, 1) << folder;
        EXPECT_EQ(run.output, "") << folder;
        ::chmod(folder.c_str(), 0755);
    }
    // Sticky, as the temporary folder is: accepted.
    ::chmod(resources.c_str(), 01777);
    EXPECT_EQ(asPlainUser(request('C')).output, "N");
}

// A shell command line word.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// The repair copy as root with "-", in a mount namespace of its own whose "/dev/log" is a
// datagram socket of the test: the system log's alert is read there.
class GantryRepairTest : public GantryTest {
  protected:
    void SetUp() override {
        GantryTest::SetUp();
        // A fatal failure in the base SetUp() returns only from that function, so it has to be
        // asked for here.
        if (HasFatalFailure()) {
            return;
        }
        devices_ = root_.path() + "/dev";
        fs::create_directories(devices_);
        // A bind mount needs an existing target; this empty file is the one for the real
        // /dev/null.
        std::ofstream(devices_ + "/null") << "";
        log_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = devices_ + "/log";
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(log_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // As it lies after the lost setuid bit: the user's, group-writable.
        install(0775, testing::kPlainUserId);
    }

    testing::SocketPairRun repair(const std::string& stream) {
        // The null device is mounted first and --rbind then carries it along to /dev; a plain bind
        // would leave the empty file there. Private propagation keeps the mounts out of the host's
        // namespace, and exec makes the exit status Gantry's own.
        const std::string script = "mount --bind /dev/null " + shellWord(devices_ + "/null") +
                                   " && mount --rbind " + shellWord(devices_) + " /dev && exec " +
                                   shellWord(installed_) + " -";
        return testing::runOnSocketPair(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
            stream);
    }

    std::string systemLog() {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // Each recv takes one datagram, and MSG_DONTWAIT ends the loop when the queue is empty.
        // Call it after the run has ended, when its messages are already queued; what was read is
        // gone for the next call.
        while ((got = ::recv(log_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    struct stat installedStatus() {
        struct stat info {};
        ::stat(installed_.c_str(), &info);
        return info;
    }

    std::string devices_;
    UniqueFd log_;
};

TEST_F(GantryRepairTest, AnotherInodeIsAnAlertAndChangesNothing) {
    const struct stat before = installedStatus();
    // The path is the installed one, so Gantry gets as far as comparing inodes. One more than the
    // real number never matches, and the alert comes before any change of owner or mode.
    const testing::SocketPairRun run =
        repair(pathField(installed_) + word64(before.st_ino + 1) + "M" + word(0));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(systemLog().find("Deliberate race condition hack attempt: someone tried to replace "
                               "the executable during repair-mode"),
              std::string::npos);
    const struct stat after = installedStatus();
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, testing::kPlainUserId);
}

// Only the installed helper, named as installed, is ever repaired.
TEST_F(GantryRepairTest, OtherPathsAreRefused) {
    const std::string other = root_.path() + "/tmp/other";
    fs::copy_file(TAVREL_GANTRY, other);
    ::chown(other.c_str(), testing::kPlainUserId, 0);
    ::chmod(other.c_str(), 0775);
    const std::string resources = fs::path(installed_).parent_path();
    // The last two spellings lead to the installed file itself, yet are refused: Gantry compares
    // the bytes of the path and does not normalise it. Each request carries the right inode for
    // its path, so the path alone is the reason.
    for (const std::string& path :
         {other, resources + "//Gantry", resources + "/../Resources/Gantry"}) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        const testing::SocketPairRun run =
            repair(pathField(path) + word64(info.st_ino) + "M" + word(0));
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.output, "") << path;
    }
    EXPECT_EQ(installedStatus().st_mode & 07777, 0775u);
    struct stat info {};
    ::stat(other.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0775u);
}

TEST_F(GantryRepairTest, TheSameFileBecomesRootsAndSetuid) {
    // The mode goes from 0775 to 0755 without group and other write, then to 04755 with the setuid
    // bit. The command 'M' then ends serveCommand() quietly, hence status 0 and no output.
    const testing::SocketPairRun run =
        repair(pathField(installed_) + word64(installedStatus().st_ino) + "M" + word(0));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    const struct stat after = installedStatus();
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 04755u);
    EXPECT_EQ(systemLog(), "");
}

// The unprivileged instance (the setuid bit lost) asks pkexec for its copy: refused here, where
// no authority answers, and absent: no reply and 1 either way.
TEST_F(GantryRepairTest, WithoutPkexecTheUnprivilegedInstanceEndsWithOne) {
    grant();
    // Owned by root but not setuid, so Gantry runs with the plain user's ids and takes the path
    // through repairThroughCopy().
    install(0755, 0);
    testing::SocketPairRun run = asPlainUser(request('C'));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    const std::string empty = root_.path() + "/tmp/empty";
    std::ofstream(empty) << "";
    // The bind mount shows the empty file with its own mode, which has no execute bit, so execve
    // fails and the child exits with 127. Every program in the chain replaces itself by exec, so
    // Gantry's parent is still the test and the form stays valid.
    std::string command = "mount --bind " + shellWord(empty) + " /usr/bin/pkexec && exec";
    for (const std::string& word : testing::asPlainUser({installed_})) {
        command += " " + shellWord(word);
    }
    run = testing::runOnSocketPair(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", command},
        request('C'));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(installedStatus().st_mode & 07777, 0755u);
}

} // namespace
} // namespace tavrel::gantry
