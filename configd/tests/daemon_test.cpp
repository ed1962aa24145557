// TavrelConfigD as a child process under a temporary root: start-up, publishing, and the
// settings protocol served over real connections to the kernel-identified caller.
#include "configd/core/common_preferences.h"
#include "configd/core/settings_keys.h"
#include "configd/tests/daemon_fixture.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/exception.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ScopedRoot;

constexpr std::string_view kGui = "com.tavrel.component.gui";

class DaemonTest : public testing::ConfigDaemonTest {};

TEST_F(DaemonTest, PublishesEveryServiceOnceFilesAreStandardisedAndTheLiveLookupFileWritten) {
    startDaemon();
    EXPECT_EQ(testing::processName(daemon_->pid()), "TavrelConfigD") << "what ps and pgrep show";
    // The files are read without a further wait, so the defaults have to be on disk by the time
    // startDaemon() returns.
    const pl::Dictionary common = fileAt(paths::kCommonPreferences);
    EXPECT_EQ(common.at("AutoLaunch"), pl::Value(true));
    EXPECT_EQ(fileAt(paths::kDeviceControlPreferences).at("DevicesModem"), pl::Value(1));
    EXPECT_EQ(fileAt(paths::kAppControlPreferences).at("ac:onAccess"), pl::Value(false));
    EXPECT_EQ(fileAt(paths::kUpdatePreferences).at("PrimaryServerProxyPort"), pl::Value(8080));

    const pl::Dictionary liveLookup = fileAt(paths::kLiveLookupConfiguration);
    EXPECT_EQ(liveLookup.at("NQXHexIDCustomer"), common.at("NimbrelCustomerID"));
    EXPECT_EQ(liveLookup.at("NQXHexIDMachine"), common.at("NimbrelMachineID"));
    EXPECT_TRUE(changes_.empty());
}

TEST_F(DaemonTest, ServesReadsAndWritesAndAnnouncesChangesWithTheSender) {
    startDaemon();
    std::shared_ptr<KVQGlobalSettingsClient> common = client(kKVQCommonPreferencesServiceName);
    // The write is one-way, so the test waits for its announcement. The file is read right after
    // that, which requires the daemon to store a value before it announces it.
    common->setObjectForKeySender(pl::Value("C"), "NonDisinfectAction", std::string(kGui));
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(changes_[0], change("NonDisinfectAction", kGui));
    EXPECT_EQ(fileAt(paths::kCommonPreferences).at("NonDisinfectAction"), pl::Value("C"));

    EXPECT_EQ(common->stringForKey("NonDisinfectAction"), "C");
    EXPECT_EQ(common->boolForKeyIfAnswered("AutoLaunch"), true);
    EXPECT_EQ(common->integerForKeyIfAnswered("SMTPServerPort"), 25);
    // An unknown key is still answered, with a default-constructed value; an empty optional would
    // mean that no answer came.
    EXPECT_EQ(common->objectForKeyIfAnswered("NoSuchKey"), pl::Value());
    EXPECT_EQ(common->warehouseTagString(), "RECOMMENDED");

    // forward() takes a raw selector, so it can send a number where the key's text belongs. The
    // exception comes back as a nil result plus recentException(), and the read after it shows
    // that the client goes on working.
    EXPECT_TRUE(common->forward("stringForKey:", {pl::Value(3)}).isNil());
    ASSERT_TRUE(common->recentException());
    EXPECT_EQ(common->recentException()->name, ns::NSInvalidArgumentException);
    EXPECT_EQ(common->stringForKey("NonDisinfectAction"), "C");
}

TEST_F(DaemonTest, CredentialsTravelObscuredAndNeverReachTheFile) {
    startDaemon();
    std::shared_ptr<KVQGlobalSettingsClient> update = client(kKVQUpdatePreferencesServiceName);
    const pl::Dictionary credentials{{"CredentialsUserName", pl::Value(encryptString("user"))},
                                     {"CredentialsPassword", pl::Value(encryptString("secret"))}};
    update->setObjectForKeySender(pl::Value(credentials), "SecondaryServerCredentials",
                                  std::string(kGui));
    // One credentials write is announced twice: first for the key written, then for
    // PrimaryServerType. The two indexes below fix that order.
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes_[0], change("SecondaryServerCredentials", kGui));
    EXPECT_EQ(changes_[1], change("PrimaryServerType", kGui));
    // The password reads back under its own key, still encoded. The daemon therefore took the
    // write, and the key's absence from the file below is not just a lost call.
    EXPECT_EQ(update->stringForKey("SecondaryServerPassword"), encryptString("secret"));
    const pl::Dictionary onDisk = fileAt(paths::kUpdatePreferences);
    EXPECT_EQ(onDisk.count("SecondaryServerCredentials"), 0u);
    EXPECT_EQ(onDisk.count("SecondaryServerPassword"), 0u);
}

// Runs `body` in a child process as the user `daemon`; answers its exit status, or -1.
int runAsOtherUser(const std::function<int()>& body) {
    const passwd* user = ::getpwnam("daemon");
    if (user == nullptr) {
        return -1;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const pid_t child = ::fork();
    if (child == 0) {
        // 2 reports that the switch of user failed and 3 that the body threw, so the body has to
        // use other codes for its own failures.
        int status = 2;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            // An exception must not unwind into the child's copy of the test runner. The _exit
            // that follows skips exit handlers and static destructors, which are the parent's to
            // run.
            try {
                status = body();
            } catch (...) {
                status = 3;
            }
        }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DaemonTest, OtherUsersMayReadButNotWriteNorSeeCredentials) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The other user must reach the service folder under the temporary root.
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    startDaemon();
    client(kKVQUpdatePreferencesServiceName)
        ->setObjectForKeySender(
            pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString("u"))},
                                     {"CredentialsPassword", pl::Value(encryptString("secret"))}}),
            "PrimaryServerCredentials", std::string(kGui));
    // The secret has to be in the daemon before the other user asks for it, or the password check
    // would prove nothing.
    ASSERT_TRUE(waitForChanges(2));

    // The client is created inside the body, after the change of user, so its connection carries
    // that user's id. Failed checks return distinct codes, because a gtest expectation in the
    // child would not be counted by the parent.
    const int status = runAsOtherUser([] {
        std::shared_ptr<KVQGlobalSettingsClient> update = client(kKVQUpdatePreferencesServiceName);
        // Setting, removing and restoring are tried with the same sender text as the accepted
        // write above, so the refusal has to rest on who is calling.
        update->setIntegerForKeySender(5, "UpdateInterval", std::string(kGui));
        update->removeObjectForKeySender("UpdateUnits", std::string(kGui));
        update->restoreDefaultsForKeysSender({"UpdateInterval"}, std::string(kGui));
        // Answered after the one-way calls made before it on the same connection.
        if (update->integerForKeyIfAnswered("UpdateInterval") != 60) {
            return 11;
        }
        if (update->stringForKey("PrimaryServerPassword") != encryptString("")) {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    const pl::Dictionary onDisk = fileAt(paths::kUpdatePreferences);
    EXPECT_EQ(onDisk.at("UpdateInterval"), pl::Value(60));
    // The child does not look at UpdateUnits, so a removal that went through would show only here.
    EXPECT_EQ(onDisk.at("UpdateUnits"), pl::Value(1));
}

TEST_F(DaemonTest, ARestartKeepsTheSettingsAndTheAdministratorsLiveLookupEdits) {
    startDaemon();
    client(kKVQCommonPreferencesServiceName)
        ->setBoolForKeySender(false, "AutoLaunch", std::string(kGui));
    ASSERT_TRUE(waitForChanges(1));
    pl::Dictionary liveLookup = fileAt(paths::kLiveLookupConfiguration);
    liveLookup.insert_or_assign("NQXTimeout", pl::Value(500));
    // The edit is made while the daemon runs, so neither its shutdown nor its next start may put
    // back what it wrote earlier.
    ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kLiveLookupConfiguration),
                              pl::Value(liveLookup), pl::Format::Xml));
    daemon_->stop();

    startDaemon();
    EXPECT_EQ(fileAt(paths::kCommonPreferences).at("AutoLaunch"), pl::Value(false));
    EXPECT_EQ(fileAt(paths::kLiveLookupConfiguration), liveLookup);

    daemon_->stop();
    // With the file gone, the third start has to create it anew. NQXTimeout is then 250 and not
    // 500, so the edit lived in the file alone.
    std::filesystem::remove(paths::resolve(paths::kLiveLookupConfiguration));
    startDaemon();
    EXPECT_EQ(fileAt(paths::kLiveLookupConfiguration).at("NQXTimeout"), pl::Value(250));
}

// Every socket file below the root's run folder: the services' names and the notification sockets.
std::set<std::string> socketsUnderRunFolder() {
    std::set<std::string> sockets;
    // Iteration errors go to this code instead of being thrown: a missing folder gives an empty
    // set, and a failed step ends the walk with what was found so far.
    std::error_code failure;
    for (auto entry =
             std::filesystem::recursive_directory_iterator(paths::resolve("/var/run"), failure);
         !failure && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(failure)) {
        if (entry->is_socket()) {
            sockets.insert(entry->path().string());
        }
    }
    return sockets;
}

TEST_F(DaemonTest, SigtermEndsItWithTheSocketsItBoundRemoved) {
    const std::set<std::string> ours = socketsUnderRunFolder(); // this test's notification socket
    startDaemon();
    // The comparison is strict: with one socket present beforehand, the count must reach at least
    // 6.
    ASSERT_GT(socketsUnderRunFolder().size(), ours.size() + 4) << "four services and a socket";

    // stop() gives the raw wait status, which tells an orderly exit with 0 from a death by the
    // signal.
    const int status = daemon_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(socketsUnderRunFolder(), ours);
}

// The terminal's Ctrl-C, then its starter's SIGTERMs while it removes its sockets: each stop
// after the first is absorbed, so it ends as the first asked, with nothing left behind.
TEST_F(DaemonTest, ACtrlCAndABurstOfSigtermsEndItWithTheSocketsItBoundRemoved) {
    const std::set<std::string> ours = socketsUnderRunFolder();
    for (int round = 0; round < 2; ++round) {
        startDaemon();
        ASSERT_GT(socketsUnderRunFolder().size(), ours.size() + 4) << "four services and a socket";

        const int status = daemon_->interruptThenTerminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(socketsUnderRunFolder(), ours) << "round " << round;
    }
}

TEST_F(DaemonTest, ClientsHearARestartAndReachTheNewDaemon) {
    struct RestartRecorder : KVQGlobalSettingsClientDelegate {
        int restarts = 0;
        void globalSettingsServerDidRestart(KVQGlobalSettingsClient&) override { ++restarts; }
    };
    startDaemon();
    auto recorder = std::make_shared<RestartRecorder>();
    auto settings = KVQGlobalSettingsClient::commonSettingsClientWithDelegate(recorder);
    ASSERT_EQ(settings->boolForKeyIfAnswered("AutoLaunch"), std::optional<bool>(true));

    daemon_->stop();
    EXPECT_EQ(settings->boolForKeyIfAnswered("AutoLaunch"), std::nullopt);

    startDaemon();
    // The announcement reaches the delegate while the loop runs. The same client object is then
    // used again, so it has to find the new daemon by itself.
    ASSERT_TRUE(loop_.runUntil([&] { return recorder->restarts > 0; }, kPatience));
    EXPECT_EQ(settings->boolForKeyIfAnswered("AutoLaunch"), std::optional<bool>(true));
}

} // namespace
} // namespace tavrel
