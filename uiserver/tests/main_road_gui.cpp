// The person's side of the main road, run by main_road_test.cpp as an administrators' group user
// on an X server beside the real daemons: the tray agent's shell with its real status threads,
// settings and alert windows, and the preferences window, in one program on the private session
// bus its main starts. It switches on-access scanning off and on in the preferences and sees the
// tray look follow, then opens the infected file the test left in the guarded folder, is refused,
// and sees the alert window with its body. Each step prints a line and leaves a picture in
// ROAD_SCREENSHOTS.
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/preferences_window.h"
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

TEST_F(MainRoadGui, OnAccessSwitchAndAlert) {
    app::DialogService::setShared(std::make_unique<app::testing::ScriptedDialogs>());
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
    picture(*window.window(), "1-preferences-off.png");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive() && lookIsOn(view.image); }))
        << view.image.toStdString();
    say("preferences on, tray: " + view.image.toStdString());
    picture(*window.window(), "2-preferences-on.png");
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
    picture(alert, "3-alert.png");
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
