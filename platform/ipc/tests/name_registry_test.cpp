#include "platform/ipc/name_registry.h"
#include "platform/testsupport/child_process.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tavrel::ipc {
namespace {

using tavrel::UniqueFd;

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Leaves a bound socket file behind with nobody listening, as a crashed service does.
void leaveStaleSocket(const std::string& path) {
    ASSERT_EQ(paths::ensureDirectory(registeredNameDirectory(), 0, 0, 01777),
              paths::CreateResult::Created);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

class NameRegistryTest : public ::testing::Test {
  protected:
    tavrel::testing::ScopedRoot root_;
};

TEST_F(NameRegistryTest, RegistrationCreatesSocketAndLockAndRemovesThemWhenDone) {
    const std::string socketPath = socketPathForName("com.tavrel.Test");
    ASSERT_EQ(socketPath, root_.path() + "/var/run/com.tavrel/do/com.tavrel.Test");
    {
        std::string error;
        auto registration = NameRegistration::claim("com.tavrel.Test", &error);
        ASSERT_NE(registration, nullptr) << error;
        EXPECT_TRUE(exists(socketPath));
        EXPECT_TRUE(exists(socketPath + ".lock"));
        struct stat info {};
        ASSERT_EQ(stat(registeredNameDirectory().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 01777u);
        EXPECT_EQ(connectToRegisteredName("com.tavrel.Test", kDefaultTimeout).status,
                  ConnectStatus::Connected);
    }
    EXPECT_FALSE(exists(socketPath));
    EXPECT_FALSE(exists(socketPath + ".lock"));
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Test", kDefaultTimeout).status,
              ConnectStatus::Absent);
}

TEST_F(NameRegistryTest, SecondRegistrationOfAHeldNameFails) {
    auto first = NameRegistration::claim("com.tavrel.Held");
    ASSERT_NE(first, nullptr);
    std::string error;
    EXPECT_EQ(NameRegistration::claim("com.tavrel.Held", &error), nullptr);
    EXPECT_NE(error.find("registered by another process"), std::string::npos) << error;
    first.reset();
    EXPECT_NE(NameRegistration::claim("com.tavrel.Held"), nullptr);
}

TEST_F(NameRegistryTest, NameHeldByAnotherProcessCannotBeClaimed) {
    const std::string name = tavrel::testing::uniqueServiceName("com.tavrel.Other");
    auto server = tavrel::testing::ChildProcess::start({std::string(TAVREL_IPC_TEST_SERVER), name});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->waitForLine("ready", std::chrono::seconds(20)));
    EXPECT_EQ(NameRegistration::claim(name), nullptr);
    EXPECT_EQ(server->terminate(), 0);
    EXPECT_NE(NameRegistration::claim(name), nullptr);
}

TEST_F(NameRegistryTest, StaleSocketWithoutLockHolderIsReplaced) {
    const std::string socketPath = socketPathForName("com.tavrel.Stale");
    leaveStaleSocket(socketPath);
    ASSERT_TRUE(exists(socketPath));
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Stale", kDefaultTimeout).status,
              ConnectStatus::Absent);
    std::string error;
    auto registration = NameRegistration::claim("com.tavrel.Stale", &error);
    ASSERT_NE(registration, nullptr) << error;
    EXPECT_EQ(connectToRegisteredName("com.tavrel.Stale", kDefaultTimeout).status,
              ConnectStatus::Connected);
}

TEST_F(NameRegistryTest, UnusableNamesAreRefusedAndNeverLookedUp) {
    const std::vector<std::string> names = {"",    ".",         "..",
                                            "a/b", "../escape", std::string(200, 'x')};
    for (const std::string& name : names) {
        EXPECT_EQ(socketPathForName(name), "") << name;
        EXPECT_EQ(NameRegistration::claim(name), nullptr) << name;
        EXPECT_EQ(connectToRegisteredName(name, kDefaultTimeout).status, ConnectStatus::Absent)
            << name;
    }
}

} // namespace
} // namespace tavrel::ipc
