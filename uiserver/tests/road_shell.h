// What the programs that run a road beside the real daemons share: a test fixture with the GUI
// thread's run loop and a wait for a condition on it; the real tray item, recording
// every look and tooltip it is given; and the tray agent's shell as the program makes it (the
// given tray view, the agent's preferences in the user's home folder, the alert windows, the
// commands to the application over D-Bus and the real status threads), launched when it is made
// and ended, threads and all, when it goes.
//
// Test code only. Threads: the GUI thread, whose loop is `loop`.
#pragma once

#include "platform/runloop/run_loop.h"
#include "uiserver/agent_preferences.h"
#include "uiserver/alert_windows.h"
#include "uiserver/application_commands.h"
#include "uiserver/status_item_view.h"
#include "uiserver/ui_server.h"

#include <QDir>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace tavrel::uiserver::testing {

class RoadGuiTest : public ::testing::Test {
  protected:
    // Runs the loop until `done` answers true; false when `timeout` passed first.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
        Timer poll = loop_.addRepeatingTimer(std::chrono::milliseconds(10), [] {});
        return loop_.runUntil(done, timeout);
    }
    RunLoop loop_;
};

// The real tray item, keeping every look and tooltip it was given, in order.
class RecordingTrayView : public StatusItemView {
  public:
    void create() override { tray_.create(); }
    void remove() override { tray_.remove(); }
    void setImage(const QString& name) override {
        if (looks.isEmpty() || looks.back() != name) {
            looks.push_back(name);
        }
        tray_.setImage(name);
    }
    void setToolTip(const QString& text) override {
        toolTips.push_back(text);
        tray_.setToolTip(text);
    }
    void setMenu(QMenu* menu) override { tray_.setMenu(menu); }

    QStringList looks;
    QStringList toolTips;

  private:
    TrayStatusItemView tray_;
};

// The shell, launched.
class RoadShell {
  public:
    RoadShell(RunLoop& loop, StatusItemView& view)
        : preferences_(QDir::homePath() + QStringLiteral("/com.tavrel.ui.conf")), alerts_(loop),
          server_(parts(loop, view)) {
        alerts_.connectShell(server_);
        server_.applicationDidFinishLaunching();
    }
    ~RoadShell() {
        server_.applicationWillTerminate();
        server_.stopStatusThreads();
    }
    RoadShell(const RoadShell&) = delete;
    RoadShell& operator=(const RoadShell&) = delete;

    UIServer& server() { return server_; }
    AlertWindows& alerts() { return alerts_; }

  private:
    UIServerParts parts(RunLoop& loop, StatusItemView& view) {
        UIServerParts parts = programParts(loop.ref(), view, preferences_, alerts_, commands_);
        parts.optionKeyHeld = [] { return false; };
        parts.terminate = [] {};
        return parts;
    }

    AgentPreferences preferences_;
    AlertWindows alerts_;
    DBusApplicationCommands commands_;
    UIServer server_;
};

} // namespace tavrel::uiserver::testing
