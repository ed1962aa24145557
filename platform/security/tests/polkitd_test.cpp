// The polkit backend against Debian's polkitd with the suite's own policy and rules: what a
// plain user's process is granted, refused and asked for, an authentication agent that answers
// or is dismissed, and an authority that falls silent. The root test process asks for a plain
// user's process, as a daemon asks for its client (polkit grants root everything).
#include "platform/security/polkit_authorization.h"
#include "platform/security/tests/polkit_daemon.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tavrel::security {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// /etc/group with the plain user among the administrators ("sudo").
std::string groupFileWithPlainUserAsAdmin(const std::string& path) {
    std::ifstream system("/etc/group");
    std::ofstream copy(path);
    std::string line;
    while (std::getline(system, line)) {
        if (line.rfind("sudo:", 0) == 0) {
            line += (line.back() == ':' ? "" : ",") + std::string("nobody");
        }
        copy << line << '\n';
    }
    return path;
}

class PolkitdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "polkitd needs root for its mount namespace";
        // A site's rule refuses the plain user one right outright.
        std::ofstream(folder_ / "10-refuse-cleanup.rules")
            << "polkit.addRule(function(action, subject) {\n"
               "    if (action.id == \"com.tavrel.cleanup\" && subject.user == \"nobody\") {\n"
               "        return polkit.Result.NO;\n"
               "    }\n"
               "});\n";
    }

    // Starts polkitd with the suite's policy and rules, and the site's rule.
    std::unique_ptr<testing::PolkitDaemon> startPolkitd(bool plainUserIsAdmin) {
        testing::PolkitDaemon::Policy policy;
        policy.actionFiles = {std::string(TAVREL_POLKIT_DIR) + "/com.tavrel.policy"};
        policy.ruleFiles = {std::string(TAVREL_POLKIT_DIR) + "/50-com.tavrel.rules",
                            folder_ / "10-refuse-cleanup.rules"};
        if (plainUserIsAdmin) {
            policy.groupFile = groupFileWithPlainUserAsAdmin(folder_ / "group");
        }
        return std::make_unique<testing::PolkitDaemon>(folder_.path(), policy);
    }

    // A process of the plain user, once it runs as that user. Its change of user clears the
    // kernel's kill on our exit, so it holds none of the test runner's output open.
    static std::unique_ptr<testing::ChildProcess> startPlainUserProcess() {
        auto child = testing::ChildProcess::start(
            testing::asPlainUser({"/bin/sh", "-c", "exec /bin/sleep 600 2>/dev/null"}));
        const bool runsAsThePlainUser =
            child && tavrel::testing::eventually(
                         [&] {
                             std::ifstream comm("/proc/" + std::to_string(child->pid()) + "/comm");
                             std::string name;
                             return std::getline(comm, name) && name == "sleep";
                         },
                         kPatience);
        return runsAsThePlainUser ? std::move(child) : nullptr;
    }

    // Asks as a worker does: interactive checks block until the agent is done.
    AuthorizationStatus askOffThread(std::string_view right, Interaction interaction) {
        AuthorizationStatus status = AuthorizationStatus::Denied;
        std::thread worker([&] { status = polkit_.checkRight(right, plainUser_, interaction); });
        worker.join();
        return status;
    }

    testing::ScopedTempDir folder_;
    testing::PrivateBus bus_{folder_.path(), "bus", testing::PrivateBus::Peers::AnyUser};
    testing::ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str()};
    std::unique_ptr<testing::ChildProcess> subject_ = startPlainUserProcess();
    const AuthorizationCaller plainUser_{subject_ ? subject_->pid() : 0, testing::kPlainUserId,
                                         testing::kPlainUserId};
    // polkitd's answers may be slow on a loaded machine; only the silence test holds the
    // product's quiet time-out.
    PolkitAuthorization polkit_{std::chrono::milliseconds(30000)};
};

TEST_F(PolkitdTest, ThePolicyAndRulesDecideForAPlainUser) {
    ASSERT_NE(subject_, nullptr);
    const struct {
        bool admin; // the plain user is in the admin group
        const char* right;
        AuthorizationStatus status;
    } cases[] = {
        // Every right asks an administrator to authenticate...
        {false, "com.tavrel.scanning.passive", AuthorizationStatus::InteractionNotAllowed},
        {false, "com.tavrel.zrc.StopScan", AuthorizationStatus::InteractionNotAllowed},
        // ...but the site refuses this one outright, and an unknown action is refused.
        {false, "com.tavrel.cleanup", AuthorizationStatus::Denied},
        {false, "com.tavrel.no.such.right", AuthorizationStatus::Denied},
        // Administrators scan passively without a password, and only that.
        {true, "com.tavrel.scanning.passive", AuthorizationStatus::Success},
        {true, "com.tavrel.scanning.destructive", AuthorizationStatus::InteractionNotAllowed},
        {true, "com.tavrel.preferences", AuthorizationStatus::InteractionNotAllowed},
    };
    for (const bool admin : {false, true}) {
        const auto polkitd = startPolkitd(admin);
        for (const auto& each : cases) {
            if (each.admin == admin) {
                EXPECT_EQ(polkit_.checkRight(each.right, plainUser_, Interaction::NotAllowed),
                          each.status)
                    << each.right << (admin ? " as admin" : "");
            }
        }
    }
}

TEST_F(PolkitdTest, AnAgentAuthenticatesOrIsDismissedAndTheAuthorizationIsKept) {
    ASSERT_NE(subject_, nullptr);
    const auto polkitd = startPolkitd(false);
    const std::string right = "com.tavrel.scanning.destructive";
    {
        testing::ScriptedAgent agent(bus_.address(), subject_->pid(),
                                     testing::ScriptedAgent::Reply::Dismiss);
        EXPECT_EQ(askOffThread(right, Interaction::Allowed), AuthorizationStatus::Canceled);
        EXPECT_EQ(agent.asked(), std::vector<std::string>{right});
    }
    EXPECT_EQ(polkit_.checkRight(right, plainUser_, Interaction::NotAllowed),
              AuthorizationStatus::InteractionNotAllowed);
    {
        testing::ScriptedAgent agent(bus_.address(), subject_->pid(),
                                     testing::ScriptedAgent::Reply::Authenticate);
        EXPECT_EQ(askOffThread(right, Interaction::Allowed), AuthorizationStatus::Success);
        EXPECT_EQ(agent.asked(), std::vector<std::string>{right});
    }
    // auth_admin_keep: the process holds the right a while without asking again, and only that
    // right.
    EXPECT_EQ(polkit_.checkRight(right, plainUser_, Interaction::NotAllowed),
              AuthorizationStatus::Success);
    EXPECT_EQ(polkit_.checkRight("com.tavrel.preferences", plainUser_, Interaction::NotAllowed),
              AuthorizationStatus::InteractionNotAllowed);
}

TEST_F(PolkitdTest, ASilentPolkitdDeniesWithinASecond) {
    ASSERT_NE(subject_, nullptr);
    const auto polkitd = startPolkitd(true);
    PolkitAuthorization quiet;
    ASSERT_EQ(quiet.checkRight("com.tavrel.scanning.passive", plainUser_, Interaction::NotAllowed),
              AuthorizationStatus::Success);
    ASSERT_EQ(::kill(polkitd->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const AuthorizationStatus status =
        quiet.checkRight("com.tavrel.scanning.passive", plainUser_, Interaction::NotAllowed);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(polkitd->pid(), SIGCONT);
    EXPECT_EQ(status, AuthorizationStatus::Denied);
    // Our second, late on a busy machine; not the bus's own 25 s.
    EXPECT_LT(waited, PolkitAuthorization::kQuietTimeout + 4s);
}

} // namespace
} // namespace tavrel::security
