// The lock of a settings view over polkit, in a program of the plain user's, against Debian's
// polkitd with the suite's policy: locked at first, and a click unlocks once the administrator
// authenticates in the desktop's agent (here a scripted one).
#include "platform/security/tests/polkit_daemon.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

TEST(AuthorizationLockWithPolkitd, APlainUsersLockUnlocksWhenTheAgentAuthenticates) {
    ASSERT_EQ(::geteuid(), 0u) << "polkitd needs root for its mount namespace";
    tavrel::testing::ScopedTempDir folder;
    tavrel::testing::PrivateBus bus(folder.path(), "bus",
                                    tavrel::testing::PrivateBus::Peers::AnyUser);
    const tavrel::testing::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    const tavrel::testing::PolkitDaemon polkitd(
        folder.path(), {{std::string(TAVREL_POLKIT_DIR) + "/com.tavrel.policy"},
                        {std::string(TAVREL_POLKIT_DIR) + "/50-com.tavrel.rules"},
                        ""});
    const auto probe = tavrel::testing::ChildProcess::start(
        tavrel::testing::asPlainUser({TAVREL_POLKIT_LOCK_PROBE, "com.tavrel.preferences"}));
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(probe->waitForLine("locked", 30s));

    tavrel::testing::ScriptedAgent agent(bus.address(), probe->pid(),
                                         tavrel::testing::ScriptedAgent::Reply::Authenticate);
    ASSERT_EQ(::kill(probe->pid(), SIGUSR1), 0); // the click
    EXPECT_TRUE(probe->waitForLine("unlocked", 30s));
    EXPECT_EQ(agent.asked(), std::vector<std::string>{"com.tavrel.preferences"});
}

} // namespace
} // namespace tavrel::app
