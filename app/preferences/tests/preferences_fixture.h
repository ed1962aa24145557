// The preference panes under test: one temporary root for the whole test program (the process's
// notification centre keeps the folder it first bound), a real TavrelConfigD under it started by
// each test that needs it, scripted alerts and file panels, and a run loop on a manual clock.
// Test code only; the GUI thread.
#pragma once

#include "app/preferences/file_panels.h"
#include "app/preferences/preference_settings.h"
#include "configd/tests/daemon_fixture.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "platform/paths/paths.h"
#include "platform/runloop/clock.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QSettings>
#include <csignal>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace tavrel::app::testing {

using namespace std::chrono_literals;

struct RootEnvironment : ::testing::Environment {
    void SetUp() override { root = std::make_unique<tavrel::testing::ScopedRoot>(); }
    void TearDown() override { root.reset(); }
    std::unique_ptr<tavrel::testing::ScopedRoot> root;
};
inline RootEnvironment* const kRootEnvironment =
    static_cast<RootEnvironment*>(::testing::AddGlobalTestEnvironment(new RootEnvironment));

// Answers each panel with the next scripted answer (cancel when the script has run out), on the
// next turn of the event loop.
class ScriptedFilePanels : public FilePanelService {
  public:
    void scriptSave(std::optional<QString> answer) { saves_.push_back(std::move(answer)); }
    void scriptOpen(std::optional<QStringList> answer) { opens_.push_back(std::move(answer)); }
    std::vector<SavePanelOptions> saveSpecs;
    std::vector<OpenPanelOptions> openSpecs;

    void beginSaveSheet(QWidget*, const SavePanelOptions& panel, SaveAnswer done) override {
        saveSpecs.push_back(panel);
        std::optional<QString> answer;
        if (!saves_.empty()) {
            answer = saves_.front();
            saves_.pop_front();
        }
        QTimer::singleShot(0, [answer, done = std::move(done)] { done(answer); });
    }
    void beginOpenSheet(QWidget*, const OpenPanelOptions& panel, OpenAnswer done) override {
        openSpecs.push_back(panel);
        std::optional<QStringList> answer;
        if (!opens_.empty()) {
            answer = opens_.front();
            opens_.pop_front();
        }
        QTimer::singleShot(0, [answer, done = std::move(done)] { done(answer); });
    }

  private:
    std::deque<std::optional<QString>> saves_;
    std::deque<std::optional<QStringList>> opens_;
};

class PreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings().clear();
        for (std::string_view file : {paths::kCommonPreferences, paths::kUpdatePreferences}) {
            std::filesystem::remove(paths::resolve(file));
        }
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        previousDialogs_ = DialogService::setShared(std::make_unique<ScriptedDialogs>());
        dialogs = static_cast<ScriptedDialogs*>(&DialogService::shared());
        previousPanels_ = FilePanelService::setShared(std::make_unique<ScriptedFilePanels>());
        panels = static_cast<ScriptedFilePanels*>(&FilePanelService::shared());
        SettingsReach::shared().noteConnected(SettingsDomain::Common);
        SettingsReach::shared().noteConnected(SettingsDomain::Update);
        auto& center = notify::DistributedNotificationCenter::defaultCenter();
        for (const char* name :
             {kKVQCommonPreferencesDidStartNotification,
              kKVQDeviceControlPreferencesDidStartNotification,
              kKVQAppPreferencesDidStartNotification, kKVQUpdatePreferencesDidStartNotification}) {
            observers_.push_back(center.addObserver(
                name, {}, [this](const notify::DistributedNotification& notification) {
                    started_.insert(notification.name);
                }));
        }
        observers_.push_back(
            center.addObserver(KVQGlobalSettingsDidChangeNotification, {},
                               [this](const notify::DistributedNotification& notification) {
                                   changes.push_back(notification.userInfo);
                               }));
    }
    void TearDown() override {
        // Sheets and panels still due answer now, while their services exist.
        loop.runFor(0s);
        QApplication::processEvents();
        observers_.clear();
        if (configDaemon_) {
            ::kill(configDaemon_->pid(), SIGCONT);
        }
        configDaemon_.reset();
        DialogService::setShared(std::move(previousDialogs_));
        FilePanelService::setShared(std::move(previousPanels_));
    }

    void startConfigDaemon() {
        started_.clear();
        configDaemon_ = std::make_unique<tavrel::testing::ConfigDaemonProcess>();
        ASSERT_TRUE(configDaemon_->started());
        ASSERT_TRUE(waitFor([&] { return started_.size() == 4; })) << started_.size();
    }
    void stopConfigDaemon() { configDaemon_.reset(); }
    pid_t configDaemonPid() const { return configDaemon_ ? configDaemon_->pid() : -1; }

    bool waitFor(const std::function<bool()>& condition) { return loop.runUntil(condition, 20s); }
    // A change of `key` with a sender other than the application's has been announced since
    // `from`.
    bool waitForChange(const std::string& key, std::size_t from = 0) {
        return waitFor([&] {
            for (std::size_t index = from; index < changes.size(); ++index) {
                const auto found = changes[index].find(KVQGlobalSettingsKeyModified);
                if (found != changes[index].end() && found->second == pl::Value(key)) {
                    return true;
                }
            }
            return false;
        });
    }
    static std::shared_ptr<KVQGlobalSettingsClient> common() {
        return std::make_shared<KVQGlobalSettingsClient>(kKVQCommonPreferencesServiceName);
    }
    static std::shared_ptr<KVQGlobalSettingsClient> update() {
        return std::make_shared<KVQGlobalSettingsClient>(kKVQUpdatePreferencesServiceName);
    }
    // The daemon has announced a stored change of `key` (any sender) since `from`: what a pane
    // wrote through its own connection is stored.
    bool stored(const std::string& key, std::size_t from) { return waitForChange(key, from); }
    // Writes as another program would, with its own sender.
    void writeElsewhere(const std::shared_ptr<KVQGlobalSettingsClient>& client,
                        const pl::Value& value, const std::string& key) {
        const std::size_t from = changes.size();
        client->setObjectForKeySender(value, key, "com.tavrel.preconfig");
        ASSERT_TRUE(waitForChange(key, from)) << key;
        loop.runFor(0s);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    ScriptedDialogs* dialogs = nullptr;
    ScriptedFilePanels* panels = nullptr;
    std::vector<pl::Dictionary> changes;

  private:
    std::unique_ptr<DialogService> previousDialogs_;
    std::unique_ptr<FilePanelService> previousPanels_;
    std::unique_ptr<tavrel::testing::ConfigDaemonProcess> configDaemon_;
    std::set<std::string> started_;
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
};

// The update panes' tests: no product description left by an earlier test (it decides the home
// edition), and a TavrelConfigD to read what the pane stored.
class UpdatePreferencesTest : public PreferencesTest {
  protected:
    void SetUp() override {
        std::filesystem::remove(paths::resolve(paths::kProductDescription));
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
    void TearDown() override {
        std::filesystem::remove(paths::resolve(paths::kProductDescription));
        PreferencesTest::TearDown();
    }
    static pl::Value storedValue(const char* key) {
        return update()->objectForKeyIfAnswered(key).value_or(pl::Value());
    }
};

} // namespace tavrel::app::testing
