// The person's side of the main road, run by main_road_test.cpp as an administrators' group user
// on an X server beside the real daemons: the tray agent's shell with its real status threads,
// settings and alert windows, and the preferences window, in one program on the private session
// bus its main starts, beside the application's delegate with its scan windows and Quarantine
// Manager. It scans the folder holding the test file and sees it found, lists it in the Quarantine
// Manager, unlocks and cleans it up; it switches on-access scanning off and on in the preferences
// and sees the tray look follow, then opens the infected file the test left in the guarded folder,
// is refused, and sees the alert window with its body. Each step prints a line and leaves a
// picture in ROAD_SCREENSHOTS.
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/quarantine/quarantine_window.h"
#include "app/shell/application_delegate.h"
#include "app/shell/contextual_scan.h"
#include "app/testsupport/screenshots.h"
#include "app/testsupport/scripted_dialogs.h"
#include "platform/notify/distributed_center.h"
#include "platform/security/polkit_authorization.h"
#include "uiserver/alert_windows.h"
#include "uiserver/application_commands.h"
#include "uiserver/status_item_view.h"
#include "uiserver/ui_server.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tavrel::uiserver {
namespace {

// The real tray item, remembering the look it was given last.
class RecordingTrayView : public StatusItemView {
  public:
    void create() override { tray_.create(); }
    void remove() override { tray_.remove(); }
    void setImage(const QString& name) override {
        image = name;
        tray_.setImage(name);
    }
    void setToolTip(const QString& text) override { tray_.setToolTip(text); }
    void setMenu(QMenu* menu) override { tray_.setMenu(menu); }
    QString image;

  private:
    TrayStatusItemView tray_;
};

bool lookIsOn(const QString& image) {
    return image == QLatin1String("application") || image == QLatin1String("error");
}
bool lookIsOff(const QString& image) {
    return image == QLatin1String("application_disabled") ||
           image == QLatin1String("error_disabled");
}

void say(const std::string& what) {
    std::cout << what << std::endl;
}

void picture(QWidget& window, const char* name) {
    const char* folder = std::getenv("ROAD_SCREENSHOTS");
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage image = app::testing::capture(window);
    QString why;
    ASSERT_TRUE(app::testing::showsSomething(image, window.size(), &why)) << why.toStdString();
    ASSERT_TRUE(image.save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name)));
}

class MainRoadGui : public ::testing::Test {
  protected:
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
        Timer poll = loop_.addRepeatingTimer(20ms, [] {});
        return loop_.runUntil(done, timeout);
    }
    RunLoop loop_;
};

// The Quarantine Manager's row of the threat the scan found, null when it is not listed.
app::QDMQuarantineManagerController::Row listedThreat(app::QDMQuarantineManagerController& manager,
                                                      const std::string& name) {
    for (const auto& row : manager.adaptor().threats()) {
        if (row->threatName() == name) {
            return row;
        }
    }
    return nullptr;
}

TEST_F(MainRoadGui, ScanCleanUpOnAccessSwitchAndAlert) {
    app::DialogService::setShared(std::make_unique<app::testing::ScriptedDialogs>());
    auto* dialogs = static_cast<app::testing::ScriptedDialogs*>(&app::DialogService::shared());

    // The application: a scan of the folder, as from the file manager, finds the test file.
    const char* scanned = std::getenv("ROAD_SCAN_FOLDER");
    const char* threatName = std::getenv("ROAD_SCAN_THREAT");
    ASSERT_NE(scanned, nullptr);
    ASSERT_NE(threatName, nullptr);
    app::KVQApplicationDelegate::initializeClass();
    app::ApplicationEnvironment environment = app::standardApplicationEnvironment(loop_);
    environment.terminate = [] {};
    environment.scanWindow.watchTimeZone = false;
    auto application = std::make_shared<app::KVQApplicationDelegate>(std::move(environment));
    application->applicationDidFinishLaunching();
    application->applicationOpenFiles({scanned});
    ASSERT_EQ(application->contextualScans().size(), 1u);
    app::QDMContextualScanController& scan = *application->contextualScans().back().controller;
    say("scan started: " + scan.itemsRemainingField()->text().toStdString());
    ASSERT_TRUE(waitFor([&] { return !scan.scan()->isRunning(); }));
    say("scan done: " + scan.threatsField()->text().toStdString());
    ASSERT_FALSE(scan.quarantineManagerButton()->isHidden());
    picture(*scan.window(), "1-scan.png");

    // The Quarantine Manager lists it; the administrator unlocks and cleans it up.
    scan.quarantineManagerButton()->click();
    app::QDMQuarantineManagerController& quarantine = application->quarantineManager();
    ASSERT_TRUE(quarantine.window()->isVisible());
    ASSERT_TRUE(waitFor([&] { return listedThreat(quarantine, threatName) != nullptr; }));
    say("quarantine manager lists: " + std::string(threatName));
    picture(*quarantine.window(), "2-quarantine-manager.png");
    app::AuthorizationView* lock = quarantine.authorization().authView();
    ASSERT_TRUE(waitFor([&] { return lock->hasReported(); }));
    if (!quarantine.authorization().isAuthorized()) {
        lock->click();
    }
    ASSERT_TRUE(waitFor([&] { return quarantine.authorization().isAuthorized(); }));
    // The unlocked list is read again; select the row once it is back.
    ASSERT_TRUE(waitFor([&] { return listedThreat(quarantine, threatName) != nullptr; }));
    app::selectionAccessFor(quarantine.selection(), quarantine.arrangedThreats())
        .selectThreatIDs({listedThreat(quarantine, threatName)->threatID()});
    ASSERT_TRUE(quarantine.cleanupButton()->isEnabled());
    dialogs->script({app::AlertReturn::Default, false});
    quarantine.cleanupButton()->click();
    ASSERT_EQ(dialogs->shown().size(), 1u);
    ASSERT_TRUE(waitFor([&] { return quarantine.isCleaning(); }));
    ASSERT_TRUE(waitFor([&] { return !quarantine.isCleaning(); }));
    EXPECT_EQ(dialogs->shown().size(), 1u) << dialogs->shown().back().title.toStdString();
    ASSERT_TRUE(waitFor([&] { return listedThreat(quarantine, threatName) == nullptr; }));
    say("cleaned up, listed threats: " + std::to_string(quarantine.adaptor().threats().size()));
    picture(*quarantine.window(), "3-cleaned-up.png");
    quarantine.window()->hide();
    scan.window()->hide();
    RecordingTrayView view;
    AgentPreferences preferences(QDir::homePath() + QStringLiteral("/com.tavrel.ui.conf"));
    AlertWindows alerts(loop_);
    DBusApplicationCommands commands;
    UIServerParts parts = programParts(loop_.ref(), view, preferences, alerts, commands);
    parts.optionKeyHeld = [] { return false; };
    parts.terminate = [] {};
    UIServer server(std::move(parts));
    alerts.connectShell(server);
    server.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return lookIsOn(view.image); })) << view.image.toStdString();
    say("tray on: " + view.image.toStdString());

    app::KVQPreferencesWindow window(loop_, security::chooseAuthorizationBackend());
    auto* onAccess = static_cast<app::KVQOnAccessSettings*>(window.pane("com.tavrel.OnAccess"));
    ASSERT_NE(onAccess, nullptr);
    window.showPane("com.tavrel.OnAccess");
    window.window()->show();
    ASSERT_TRUE(waitFor([&] { return window.isAuthorized() && onAccess->isActive(); }));
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return !onAccess->isActive() && lookIsOff(view.image); }))
        << view.image.toStdString();
    say("preferences off, tray: " + view.image.toStdString());
    picture(*window.window(), "4-preferences-off.png");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive() && lookIsOn(view.image); }))
        << view.image.toStdString();
    say("preferences on, tray: " + view.image.toStdString());
    picture(*window.window(), "5-preferences-on.png");
    window.window()->hide();

    const char* infected = std::getenv("ROAD_INFECTED_FILE");
    ASSERT_NE(infected, nullptr);
    int error = 0;
    ASSERT_TRUE(waitFor([&] {
        const int fd = ::open(infected, O_RDONLY | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return error != 0;
    }));
    say(std::string("open refused: ") + (error == EPERM ? "EPERM" : std::to_string(error)));
    AlertWindow& alert = alerts.threatAlert().window();
    ASSERT_TRUE(waitFor([&] { return alert.isVisible(); }, 30s));
    say("alert: " + alert.messageTitle()->text().toStdString() + " / " +
        alert.messageBody()->text().toStdString());
    say("tray: " + view.image.toStdString());
    picture(alert, "6-alert.png");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            say("resident at the end: " + line.substr(6));
        }
    }
    server.applicationWillTerminate();
    server.stopStatusThreads();
}

} // namespace
} // namespace tavrel::uiserver
