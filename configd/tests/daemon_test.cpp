// TavrelConfigD as a child process under a temporary root: start-up, publishing, and the
// settings protocol served over real connections to the kernel-identified caller.
#include "configd/common_preferences.h"
#include "configd/settings_keys.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/exception.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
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

// Bounds the waits of a failing test; a passing one never comes near.
constexpr auto kPatience = 30s;
constexpr std::string_view kGui = "com.tavrel.component.gui";

const char* const kStartNotifications[] = {
    kKVQCommonPreferencesDidStartNotification,
    kKVQDeviceControlPreferencesDidStartNotification,
    kKVQAppPreferencesDidStartNotification,
    kKVQUpdatePreferencesDidStartNotification,
};

class DaemonProcess {
  public:
    DaemonProcess() {
        char* argv[] = {const_cast<char*>(TAVREL_CONFIGD_PATH), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~DaemonProcess() { stop(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        for (const char* name : kStartNotifications) {
            observers_.push_back(center_.addObserver(
                name, {}, [this](const notify::DistributedNotification& notification) {
                    started_.insert(notification.name);
                }));
        }
        observers_.push_back(
            center_.addObserver(std::string(KVQGlobalSettingsDidChangeNotification), {},
                                [this](const notify::DistributedNotification& notification) {
                                    changes_.push_back(notification.userInfo);
                                }));
        for (const auto& observer : observers_) {
            ASSERT_TRUE(observer);
        }
    }

    // Starts the daemon and waits until it announced all four services.
    void startDaemon() {
        started_.clear();
        daemon_ = std::make_unique<DaemonProcess>();
        ASSERT_TRUE(daemon_->started());
        ASSERT_TRUE(loop_.runUntil([this] { return started_.size() == 4; }, kPatience))
            << started_.size() << " services announced";
    }

    static std::shared_ptr<KVQGlobalSettingsClient> client(const char* serviceName) {
        return std::make_shared<KVQGlobalSettingsClient>(serviceName);
    }

    // Waits for `count` change notifications in all.
    bool waitForChanges(std::size_t count) {
        return loop_.runUntil([&] { return changes_.size() >= count; }, kPatience);
    }

    static pl::Dictionary fileAt(std::string_view suitePath) {
        pl::DecodeResult read = pl::readFile(paths::resolve(suitePath));
        return read && read.value->isDictionary() ? *read.value->ifDictionary() : pl::Dictionary{};
    }

    static pl::Dictionary change(std::string_view key, std::string_view source) {
        return {{std::string(KVQGlobalSettingsKeyModified), pl::Value(key)},
                {std::string(KVQGlobalSettingsModificationType),
                 pl::Value(KVQGlobalSettingsValueModified)},
                {std::string(KVQGlobalSettingsModifiedSource), pl::Value(source)}};
    }

    ScopedRoot root_;
    // The daemon decides on administrators by this group; it holds none of the test users.
    ScopedEnv adminGroup_{"TAVREL_ADMIN_GROUP", "nogroup"};
    RunLoop loop_;
    notify::DistributedNotificationCenter center_{loop_};
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
    std::set<std::string> started_;
    std::vector<pl::Dictionary> changes_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DaemonTest, PublishesEveryServiceOnceFilesAreStandardisedAndTheLiveLookupFileWritten) {
    startDaemon();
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
    common->setObjectForKeySender(pl::Value("C"), "NonDisinfectAction", std::string(kGui));
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(changes_[0], change("NonDisinfectAction", kGui));
    EXPECT_EQ(fileAt(paths::kCommonPreferences).at("NonDisinfectAction"), pl::Value("C"));

    EXPECT_EQ(common->stringForKey("NonDisinfectAction"), "C");
    EXPECT_EQ(common->boolForKeyIfAnswered("AutoLaunch"), true);
    EXPECT_EQ(common->integerForKeyIfAnswered("SMTPServerPort"), 25);
    EXPECT_EQ(common->objectForKeyIfAnswered("NoSuchKey"), pl::Value());
    EXPECT_EQ(common->warehouseTagString(), "RECOMMENDED");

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
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes_[0], change("SecondaryServerCredentials", kGui));
    EXPECT_EQ(changes_[1], change("PrimaryServerType", kGui));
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
        int status = 2;
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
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
    ASSERT_TRUE(waitForChanges(2));

    const int status = runAsOtherUser([] {
        std::shared_ptr<KVQGlobalSettingsClient> update = client(kKVQUpdatePreferencesServiceName);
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
    EXPECT_EQ(onDisk.at("UpdateUnits"), pl::Value(1));
}

TEST_F(DaemonTest, ARestartKeepsTheSettingsAndTheAdministratorsLiveLookupEdits) {
    startDaemon();
    client(kKVQCommonPreferencesServiceName)
        ->setBoolForKeySender(false, "AutoLaunch", std::string(kGui));
    ASSERT_TRUE(waitForChanges(1));
    pl::Dictionary liveLookup = fileAt(paths::kLiveLookupConfiguration);
    liveLookup.insert_or_assign("NQXTimeout", pl::Value(500));
    ASSERT_TRUE(pl::writeFile(paths::resolve(paths::kLiveLookupConfiguration),
                              pl::Value(liveLookup), pl::Format::Xml));
    daemon_->stop();

    startDaemon();
    EXPECT_EQ(fileAt(paths::kCommonPreferences).at("AutoLaunch"), pl::Value(false));
    EXPECT_EQ(fileAt(paths::kLiveLookupConfiguration), liveLookup);

    daemon_->stop();
    std::filesystem::remove(paths::resolve(paths::kLiveLookupConfiguration));
    startDaemon();
    EXPECT_EQ(fileAt(paths::kLiveLookupConfiguration).at("NQXTimeout"), pl::Value(250));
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
    ASSERT_TRUE(loop_.runUntil([&] { return recorder->restarts > 0; }, kPatience));
    EXPECT_EQ(settings->boolForKeyIfAnswered("AutoLaunch"), std::optional<bool>(true));
}

} // namespace
} // namespace tavrel
