/*
 * Checks the life of a registered service name on disk: claiming it makes a socket and a .lock
 * file beside it, giving it up removes both, and connecting by name reports Connected, Absent or
 * TimedOut. A claim lasts as long as the NameRegistration object it returned, so the tests hold
 * that object in a local and drop it to release the name. The folder and its mode depend on the
 * effective user, so the helpers choose both by the same test. Files are planted or looked at
 * directly, next to the registry's own calls, to compare what it says with what is on disk.
 */
#include "platform/ipc/name_registry.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tavrel::ipc {
namespace {

using tavrel::UniqueFd;

// Where this process registers: root's own folder when root, the shared one otherwise.
std::string ownDirectory() {
    return geteuid() == 0 ? rootRegisteredNameDirectory() : registeredNameDirectory();
}

// Must follow the same root test as ownDirectory. The leading 1 in 01777 is the sticky bit: any
// user may add files to the shared folder, but a plain user can't remove those of others.
mode_t ownDirectoryMode() {
    return geteuid() == 0 ? 0755 : 01777;
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing. Any failure
// of lstat, not just a missing file, reads as false.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Leaves a bound socket file behind with nobody listening, as a crashed service does.
void leaveStaleSocket(const std::string& path) {
    // bind does not make missing folders, so the folder comes first. Asking for Created means this
    // helper has to run before anything else in the test has made the folder.
    ASSERT_EQ(paths::ensureDirectory(ownDirectory(), 0, 0, ownDirectoryMode()),
              paths::CreateResult::Created);
    // Closing a bound Unix socket does not remove its file, so the file outlives this descriptor.
    // Without a call to listen, connecting to it is refused.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy adds no terminator; the zeroed address and the byte left free at the end
    // supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

class NameRegistryTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each test gets a ScopedRoot of its
    // own.
    tavrel::testing::ScopedRoot root_;
};

TEST_F(NameRegistryTest, RegistrationCreatesSocketAndLockAndRemovesThemWhenDone) {
    const std::string socketPath = socketPathForName(ownDirectory(), "com.tavrel.Test");
    // The path is spelled out here rather than built from the folder functions alone, so a change
    // to the layout on disk fails the test.
    ASSERT_EQ(socketPath,
              root_.path() + (geteuid() == 0 ? "/var/run/com.tavrel/do-root/com.tavrel.Test"
                                             : "/var/run/com.tavrel/do/com.tavrel.Test"));
    {
        // The registration lives only in this block; the checks after it rely on its destructor
        // having run.
        std::string error;
        auto registration = NameRegistration::claim("com.tavrel.Test", &error);
        ASSERT_NE(registration, nullptr) << error;
        EXPECT_TRUE(exists(socketPath));
        EXPECT_TRUE(exists(socketPath + ".lock"));
        struct stat info {};
        ASSERT_EQ(stat(ownDirectory().c_str(), &info), 0);
        // The mask has to be 07777: with 0777 the sticky bit would drop out and 01777 would look
        // the same as 0777.
        EXPECT_EQ(info.st_mode & 07777, ownDirectoryMode());
        EXPECT_EQ(connectToRegisteredName("com.tavrel.Test", kDefaultTimeout).status,
                  ConnectStatus::Connected);
    }
    EXPECT_FALSE(exists(socketPath));
    EXPECT_FALSE(exists(socketPath + ".lock"));
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Test", kDefaultTimeout).status,
              ConnectStatus::Absent);
}

// A caller that must not wait (a serving thread's call sent without waiting) asks with no time
// at all: a service whose backlog is full answers it at once instead of never.
TEST_F(NameRegistryTest, AConnectWithNoTimeToWaitMeetsAFullBacklogAtOnce) {
    auto registration = NameRegistration::claim("com.tavrel.Full");
    ASSERT_NE(registration, nullptr);
    const std::string socketPath = socketPathForName(ownDirectory(), "com.tavrel.Full");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    std::vector<UniqueFd> waiting;
    // Nothing here accepts connections, so each successful connect takes a place in the listener's
    // queue until it is full. The limit of 100000 only keeps the loop from running forever.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
            // On Linux a non-blocking connect to a Unix socket with a full backlog fails with
            // EAGAIN. Another error would mean the loop ended for a different reason and the
            // backlog may not be full.
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(std::move(socket));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Full", Timeout::zero()).status,
              ConnectStatus::TimedOut);
    // At once: a connect that waited would wait the 10 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NameRegistryTest, SecondRegistrationOfAHeldNameFails) {
    auto first = NameRegistration::claim("com.tavrel.Held");
    ASSERT_NE(first, nullptr);
    std::string error;
    // Both claims come from this one process, where a per-process lock such as an fcntl record
    // lock would not conflict. The name has to be refused all the same.
    EXPECT_EQ(NameRegistration::claim("com.tavrel.Held", &error), nullptr);
    EXPECT_NE(error.find("registered by another process"), std::string::npos) << error;
    first.reset();
    // The new registration is a temporary, so the name is released again at the end of this
    // statement.
    EXPECT_NE(NameRegistration::claim("com.tavrel.Held"), nullptr);
}

TEST_F(NameRegistryTest, NameHeldByAnotherProcessCannotBeClaimed) {
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Other");
    auto server = tavrel::testing::ChildProcess::start({std::string(TAVREL_IPC_TEST_SERVER), name});
    ASSERT_NE(server, nullptr);
    // Without this wait the claim below could come before the child's own and win the name.
    ASSERT_TRUE(server->waitForLine("ready", std::chrono::seconds(20)));
    EXPECT_EQ(NameRegistration::claim(name), nullptr);
    // The child has to be gone before the last claim, which would otherwise still find the name
    // held.
    EXPECT_EQ(server->terminate(), 0);
    EXPECT_NE(NameRegistration::claim(name), nullptr);
}

TEST_F(NameRegistryTest, StaleSocketWithoutLockHolderIsReplaced) {
    const std::string socketPath = socketPathForName(ownDirectory(), "com.tavrel.Stale");
    leaveStaleSocket(socketPath);
    ASSERT_TRUE(exists(socketPath));
    // A socket file that nobody listens on reads as Absent, just like a missing one, so callers
    // need not tell a crashed service from one that never started.
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Stale", kDefaultTimeout).status,
              ConnectStatus::Absent);
    std::string error;
    // A plain bind to an existing path fails with EADDRINUSE, so claiming has to clear the old
    // file away first.
    auto registration = NameRegistration::claim("com.tavrel.Stale", &error);
    ASSERT_NE(registration, nullptr) << error;
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Stale", kDefaultTimeout).status,
              ConnectStatus::Connected);
}

TEST_F(NameRegistryTest, UnusableNamesAreRefusedAndNeverLookedUp) {
    // Names with a slash would point outside the folder or below it, and so would the dot names.
    // The 200 characters exceed what sun_path holds, which is 108 bytes on Linux.
    const std::vector<std::string> names = {"",    ".",         "..",
                                            "a/b", "../escape", std::string(200, 'x')};
    for (const std::string& name : names) {
        EXPECT_EQ(socketPathForName(ownDirectory(), name), "") << name;
        EXPECT_EQ(NameRegistration::claim(name), nullptr) << name;
        EXPECT_EQ(connectToRegisteredName(name, kDefaultTimeout).status, ConnectStatus::Absent)
            << name;
    }
}

TEST_F(NameRegistryTest, ALockFileThatIsNoRegularFileOfOursIsReplacedWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<void(const std::string& lockPath)> plant;
    };
    // The link case captures this string by reference, so it is declared before the table that
    // uses it.
    const std::string target = root_.path() + "/target";
    const std::vector<Case> cases = {
        // Opening a FIFO for reading would wait for a writer for good.
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"link to another file",
         [&target](const std::string& path) {
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }},
        {"file of another user",
         [](const std::string& path) {
             UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
             ASSERT_TRUE(file);
             // Only root can give a file away. In a plain user's run the planted file stays that
             // user's own regular file.
             if (geteuid() == 0) {
                 ASSERT_EQ(fchown(file.get(), tavrel::testing::kPlainUserId,
                                  tavrel::testing::kPlainUserId),
                           0);
             }
         }},
    };
    { UniqueFd made(open(target.c_str(), O_WRONLY | O_CREAT, 0600)); }
    // The planting functions don't make folders. Created and already there are both fine, so only
    // Failed is ruled out.
    ASSERT_NE(paths::ensureDirectory(ownDirectory(), 0, 0, ownDirectoryMode()),
              paths::CreateResult::Failed);
    for (const Case& test : cases) {
        // A new name for each case keeps one case's lock file out of the next.
        const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Planted");
        const std::string lockPath = socketPathForName(ownDirectory(), name) + ".lock";
        test.plant(lockPath);
        std::string error;
        auto registration = NameRegistration::claim(name, &error);
        ASSERT_NE(registration, nullptr) << test.what << ": " << error;
        struct stat info {};
        // stat would follow a link left in place and report the regular file behind it; lstat
        // looks at the lock path itself.
        ASSERT_EQ(lstat(lockPath.c_str(), &info), 0) << test.what;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << test.what;
        EXPECT_EQ(info.st_uid, geteuid()) << test.what;
        EXPECT_EQ(connectToRegisteredName(name, kDefaultTimeout).status, ConnectStatus::Connected)
            << test.what;
    }
    struct stat info {};
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    // The file behind the planted link must survive with its mode unchanged, which shows that
    // claiming replaced the link and did not remove the target or change its mode through it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Only root may write the suite's run folder, so root's registration makes the shared folder
// too (or makes a folder there of another mode sticky and world-writable), and a plain user's
// service registers in it afterwards.
TEST_F(NameRegistryTest, RootsRegistrationMakesTheSharedFolderWhereAPlainServiceRegisters) {
    ASSERT_EQ(geteuid(), 0u) << "needs root to act as the plain user";
    // The plain user's process needs search permission on the temporary root to reach the folder
    // inside it.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // The first round starts without the shared folder, the second with one of mode 0755, in which
    // a plain user could not create a socket.
    for (const bool madeBefore : {false, true}) {
        const std::string shared = registeredNameDirectory();
        std::filesystem::remove_all(shared);
        if (madeBefore) {
            ASSERT_NE(paths::ensureDirectory(shared, 0, 0, 0755), paths::CreateResult::Failed);
        }
        std::string error;
        auto rootService =
            NameRegistration::claim(tavrel::testing::uniqueServiceName("com.tavrel.Root"), &error);
        ASSERT_NE(rootService, nullptr) << error;
        struct stat info {};
        ASSERT_EQ(lstat(shared.c_str(), &info), 0) << madeBefore;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << madeBefore;
        EXPECT_EQ(info.st_uid, 0u) << madeBefore;
        EXPECT_EQ(info.st_mode & 07777, 01777u) << madeBefore;

        const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Plain");
        auto plainService = tavrel::testing::ChildProcess::start(
            tavrel::testing::asPlainUser({std::string(TAVREL_IPC_TEST_SERVER), name}));
        ASSERT_NE(plainService, nullptr);
        EXPECT_TRUE(plainService->waitForLine("ready", std::chrono::seconds(20))) << madeBefore;
        // Looks in the shared folder by name, because ownDirectory in this root process gives
        // root's folder.
        EXPECT_TRUE(exists(socketPathForName(shared, name))) << madeBefore;
    }
}

} // namespace
} // namespace tavrel::ipc
