// The agent's shell as a user's program beside the real daemons: agent_stall_test.cpp runs it as
// the administrators' group user with the daemons answering and then stopped. It replays what
// the agent does for a person, each followed by half a second of its loop, and prints the loop's
// longest gap and wait for the test to judge.
#include "desktop/qt/about_panel.h"
#include "desktop/testsupport/stall_watch.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "uiserver/tests/fake_status_item_view.h"
#include "uiserver/ui_server.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>
#include <iostream>

using namespace std::chrono_literals;

namespace tavrel::uiserver {
namespace {

struct CountedAlerts : AlertPresenter {
    void displayAlertForThreat(const pl::Dictionary&, const std::optional<std::string>&) override {}
    void displayAlertForEvents(const pl::Array&, const std::optional<std::string>&) override {}
};

struct NoCommands : ApplicationCommands {
    void runCommand(const std::string&) override {}
};

TEST(AgentStallProbe, ActionsKeepTheLoopTurning) {
    RunLoop loop;
    testing::FakeStatusItemView view;
    AgentPreferences preferences(QDir::homePath() + QStringLiteral("/com.tavrel.ui.conf"));
    CountedAlerts alerts;
    NoCommands commands;
    std::unique_ptr<UIServer> server;
    int logsOpened = 0;
    const auto settingChanged = [&](const char* key) {
        notify::DistributedNotification notification;
        notification.name = KVQGlobalSettingsDidChangeNotification;
        notification.userInfo.insert_or_assign(std::string(KVQGlobalSettingsKeyModified),
                                               pl::Value(key));
        server->handleGlobalSettingsDidChange(notification);
    };
    const std::vector<app::testing::ReplayedAction> actions = {
        {"start the agent",
         [&] {
             UIServerParts parts = programParts(loop.ref(), view, preferences, alerts, commands);
             parts.optionKeyHeld = [] { return true; };
             parts.openLogFile = [&logsOpened](const QString&) { ++logsOpened; };
             parts.displayAboutPanel = [] { app::orderFrontTavrelAboutPanel(); };
             server = std::make_unique<UIServer>(std::move(parts));
             server->applicationDidFinishLaunching();
         }},
        {"the alert type changes", [&] { settingChanged("AlertType"); }},
        {"the alert message changes", [&] { settingChanged("AlertMessage"); }},
        {"a device event",
         [&] {
             server->deviceControlClientDidReceiveDeviceEventWithTicket(*server->kvqDCClient(),
                                                                        "probe-ticket");
         }},
        {"open the menu", [&] { server->menuIcon()->validateMenuItems(); }},
        {"About Tavrel Anti-Virus", [&] { server->displayAboutPanel(); }},
        {"Show the log (Alt held)", [&] { server->menuIcon()->showLogItem()->trigger(); }},
        {"open the menu, then quit the agent",
         [&] {
             server->menuIcon()->validateMenuItems();
             server.reset();
         }},
    };
    app::testing::replayWatchingTheLoop(loop, actions, 500ms);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        window->close();
    }
}

} // namespace
} // namespace tavrel::uiserver
