// The polkit backend against Debian's polkitd with the suite's own policy and rules: what a
// plain user's process is granted, refused and asked for, an authentication agent that answers
// or is dismissed, and an authority that falls silent. The root test process asks for a plain
// user's process, as a daemon asks for its client (polkit grants root everything).
#include "platform/security/polkit_authorization.h"
#include "platform/security/tests/polkit_daemon.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace tavrel::security {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// An authentication agent registered for one process, as the desktop's agent is for a session:
// polkitd asks it to authenticate an administrator, and it answers for the user at once (as root
// it may tell polkitd who authenticated without the password helper), or dismisses the dialog.
class ScriptedAgent {
  public:
    enum class Reply { Authenticate, Dismiss };

    ScriptedAgent(const std::string& address, pid_t subject, Reply reply) : reply_(reply) {
        const unsigned long long startTime = processStartTime(subject).value_or(0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, kPath,
                                     "org.freedesktop.PolicyKit1.AuthenticationAgent", kVtable,
                                     this) < 0 ||
            sd_bus_call_method(
                bus_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent", &error,
                nullptr, "(sa{sv})ss", "unix-process", 2, "pid", "u",
                static_cast<std::uint32_t>(subject), "start-time", "t",
                static_cast<std::uint64_t>(startTime), "en_US.UTF-8", kPath) < 0) {
            const std::string why = error.message != nullptr ? error.message : "no bus";
            sd_bus_error_free(&error);
            sd_bus_flush_close_unref(bus_);
            throw std::runtime_error("agent cannot register: " + why);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) {
                    continue;
                }
                sd_bus_wait(bus_, 20'000); // wakes at most 20 ms later to see stop_
            }
        });
    }
    ~ScriptedAgent() {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    ScriptedAgent(const ScriptedAgent&) = delete;
    ScriptedAgent& operator=(const ScriptedAgent&) = delete;

    // The actions polkitd asked to authenticate, in order.
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    static constexpr const char* kPath = "/com/tavrel/test/Agent";

    static int begin(sd_bus_message* call, void* self, sd_bus_error* error) {
        auto* agent = static_cast<ScriptedAgent*>(self);
        const char* action = nullptr;
        const char* message = nullptr;
        const char* icon = nullptr;
        sd_bus_message_read(call, "sss", &action, &message, &icon);
        sd_bus_message_skip(call, "a{ss}");
        const char* cookie = nullptr;
        sd_bus_message_read(call, "s", &cookie);
        {
            std::lock_guard lock(agent->mutex_);
            agent->asked_.emplace_back(action);
        }
        if (agent->reply_ == Reply::Dismiss) {
            return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                    "dismissed");
        }
        // No administrator named by the rules: polkit offers root.
        const int answered = sd_bus_call_method(
            sd_bus_message_get_bus(call), "org.freedesktop.PolicyKit1",
            "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
            "AuthenticationAgentResponse2", error, nullptr, "us(sa{sv})", std::uint32_t{0}, cookie,
            "unix-user", 1, "uid", "u", std::uint32_t{0});
        return answered < 0 ? answered : sd_bus_reply_method_return(call, "");
    }
    static int cancel(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "");
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", begin,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CancelAuthentication", "s", "", cancel, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    Reply reply_;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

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

    // A process of the plain user, once it runs as that user.
    static std::unique_ptr<testing::ChildProcess> startPlainUserProcess() {
        auto child = testing::ChildProcess::start(testing::asPlainUser({"/bin/sleep", "600"}));
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (child && std::chrono::steady_clock::now() < deadline) {
            std::ifstream comm("/proc/" + std::to_string(child->pid()) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep") {
                return child;
            }
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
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
        ScriptedAgent agent(bus_.address(), subject_->pid(), ScriptedAgent::Reply::Dismiss);
        EXPECT_EQ(askOffThread(right, Interaction::Allowed), AuthorizationStatus::Canceled);
        EXPECT_EQ(agent.asked(), std::vector<std::string>{right});
    }
    EXPECT_EQ(polkit_.checkRight(right, plainUser_, Interaction::NotAllowed),
              AuthorizationStatus::InteractionNotAllowed);
    {
        ScriptedAgent agent(bus_.address(), subject_->pid(), ScriptedAgent::Reply::Authenticate);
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
    EXPECT_LT(waited, PolkitAuthorization::kQuietTimeout + 500ms);
}

} // namespace
} // namespace tavrel::security
