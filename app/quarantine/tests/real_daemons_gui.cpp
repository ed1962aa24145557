// The Quarantine Manager as a user's program beside the real daemons: real_daemons_test.cpp runs
// one of these tests as the administrators' group user or the plain user. Each prints what it
// found; coordination with the outer test goes through files in "$TAVREL_ROOT/gui".
#include "app/quarantine/quarantine_window.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/stall_watch.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/security/authorization.h"

#include <QSettings>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

const char* const kThreatName = "Test-File/Standard";

class RealDaemonsGui : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings().setValue("ShowCleanupWarning", false);
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        controller = std::make_unique<QDMQuarantineManagerController>(
            loop, connection, security::authorizationBackend());
    }
    void TearDown() override { controller.reset(); }

    // Conditions on files and on the daemons are looked at every 20 ms.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
        return loop.runUntil(done, timeout, 20ms);
    }
    QDMQuarantineManagerAdaptor::Row listedThreat() const {
        for (const auto& row : controller->adaptor().threats()) {
            if (row->threatName() == kThreatName) {
                return row;
            }
        }
        return nullptr;
    }
    void selectListedThreat() {
        selectionAccessFor(controller->selection(), controller->arrangedThreats())
            .selectThreatIDs({listedThreat()->threatID()});
    }
    static std::string signalFile(const char* name) { return paths::resolve("/gui/") + name; }
    static void say(const std::string& what) { std::cout << what << std::endl; }

    RunLoop loop;
    QDMQuarantineServerConnection connection{std::string(paths::kQuarantineSocket)};
    testing::ScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<QDMQuarantineManagerController> controller;
};

TEST_F(RealDaemonsGui, AdminUnlocksAndCleansUp) {
    ASSERT_TRUE(waitFor([&] { return listedThreat() != nullptr; }));
    ASSERT_TRUE(controller->authorization().isAuthorized());
    selectListedThreat();
    EXPECT_TRUE(controller->cleanupButton()->isEnabled());
    EXPECT_EQ(controller->compositeThreat().location.toStdString().find("..."), std::string::npos);
    controller->cleanupThreat();
    ASSERT_TRUE(controller->isCleaning());
    ASSERT_TRUE(waitFor([&] { return !controller->isCleaning(); }));
    EXPECT_TRUE(dialogs->shown().empty()) << dialogs->shown().front().title.toStdString();
    ASSERT_TRUE(waitFor([&] { return listedThreat() == nullptr; }));
    say("admin cleaned up");
}

TEST_F(RealDaemonsGui, PlainUserStaysLockedAndSeesTheThreatMasked) {
    ASSERT_TRUE(waitFor([&] { return listedThreat() != nullptr; }));
    EXPECT_FALSE(controller->authorization().isAuthorized());
    selectListedThreat();
    const std::string location = controller->compositeThreat().location.toStdString();
    EXPECT_EQ(location, "To view all components of the threat, you must authenticate as an "
                        "administrator.\n...");
    EXPECT_FALSE(controller->cleanupButton()->isEnabled());
    controller->cleanupThreat();
    EXPECT_FALSE(controller->cleanupSpecificThreat(listedThreat()));
    EXPECT_FALSE(controller->isCleaning());
    say("plain user locked, location " + location);
}

TEST_F(RealDaemonsGui, ACleanupEndsWhenTheDaemonDies) {
    ASSERT_TRUE(waitFor([&] { return listedThreat() != nullptr; }));
    ASSERT_TRUE(controller->authorization().isAuthorized());
    selectListedThreat();
    say("READY");
    ASSERT_TRUE(waitFor([] { return std::filesystem::exists(signalFile("daemon-stopped")); }));
    controller->cleanupThreat();
    ASSERT_TRUE(controller->isCleaning());
    say("CLEANING");
    ASSERT_TRUE(waitFor([&] { return !controller->isCleaning(); }));
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Cleanup cannot be completed");
    EXPECT_FALSE(listedThreat()->cleanupRunning());
    say("cleanup ended with the error alert");
}

// What a person does in the Quarantine Manager, replayed once the list is in and the test says
// "go" (having stopped the scan server, or not): the window shown, the list read again, the
// threat cleaned up, then cleared from the list.
TEST_F(RealDaemonsGui, ActionsKeepTheLoopTurning) {
    ASSERT_TRUE(waitFor([&] { return listedThreat() != nullptr; }));
    selectListedThreat();
    say("READY");
    ASSERT_TRUE(waitFor([] { return std::filesystem::exists(signalFile("go")); }));
    const std::vector<testing::ReplayedAction> actions = {
        {"show the Quarantine Manager", [&] { controller->showWindow(); }},
        {"read the list", [&] { controller->adaptor().retrieveThreatsList(); }},
        {"clean up the threat", [&] { controller->cleanupThreat(); }},
        {"clear it from the list", [&] { controller->removeThreatFromList(); }},
    };
    testing::replayWatchingTheLoop(loop, actions, 500ms);
}

} // namespace
} // namespace tavrel::app
