// TavrelConfigD as a child process under a temporary root, for tests that talk to it through
// the settings client and hear its change notifications. Test code only.
#pragma once

#include "foundation/settingsclient/settings_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrel::testing {

class ConfigDaemonProcess {
  public:
    ConfigDaemonProcess() {
        char* argv[] = {const_cast<char*>(TAVREL_CONFIGD_PATH), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~ConfigDaemonProcess() { stop(); }
    ConfigDaemonProcess(const ConfigDaemonProcess&) = delete;
    ConfigDaemonProcess& operator=(const ConfigDaemonProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then waits; answers the wait status (0 when it was not running).
    int stop() {
        if (pid_ <= 0) {
            return 0;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    // interruptThenTerminateUntilEnded: a Ctrl-C and a burst of SIGTERMs; the wait status.
    int interruptThenTerminate() {
        if (pid_ <= 0) {
            return 0;
        }
        return interruptThenTerminateUntilEnded(std::exchange(pid_, -1));
    }

  private:
    pid_t pid_ = -1;
};

class ConfigDaemonTest : public ::testing::Test {
  protected:
    // Bounds the waits of a failing test; a passing one never comes near.
    static constexpr std::chrono::seconds kPatience{30};

    void SetUp() override {
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        for (const char* name :
             {kKVQCommonPreferencesDidStartNotification,
              kKVQDeviceControlPreferencesDidStartNotification,
              kKVQAppPreferencesDidStartNotification, kKVQUpdatePreferencesDidStartNotification}) {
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

    // Starts the daemon and waits until it announced all four services. Whatever it announced
    // before them has arrived by then.
    void startDaemon() {
        started_.clear();
        daemon_ = std::make_unique<ConfigDaemonProcess>();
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

    static void writeFile(std::string_view suitePath, const pl::Dictionary& contents) {
        const std::string path = paths::resolve(suitePath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(pl::writeFile(path, pl::Value(contents), pl::Format::Xml));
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
    std::unique_ptr<ConfigDaemonProcess> daemon_;
};

} // namespace tavrel::testing
