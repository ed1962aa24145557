// The desktop application's scan model and panels against the real scan server, run by
// scans_daemon_test.cpp as a chosen user. Each test reads what it works on from the environment
// (SCAN_ID, and EXPECT for the stop) and is run alone with --gtest_filter.
#include "app/scans/scan_destructive_alert.h"
#include "app/scans/scan_manager.h"
#include "app/scans/scan_panel.h"
#include "clients/scanserver/scan_server_constants.h"
#include "desktop/testsupport/gui_environment.h"
#include "desktop/testsupport/stall_watch.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

using testing::environmentText;

// Drives the shared scan manager and real panels against a running scan server. The tests load a
// scan named by the environment and, except for the deletion test, put a panel on it and click its
// button. They then turn the event loop until the scan or model reaches the expected state, since
// the server's answers arrive only while the loop runs. Several of the lines printed at the end
// are searched for word for word by the daemon test, so their text must change in both places.
TEST(ScansGuiProgram, LoadsScansAndRunsAUserScanFromItsPanel) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const ScanPtr scan = manager.scanForIdentifier(environmentText("SCAN_ID"));
    ASSERT_TRUE(scan) << "the user's scan loads from its folder";
    ASSERT_TRUE(manager.scanForIdentifier(environmentText("SYSTEM_ID")))
        << "the system scan loads from its folder";
    EXPECT_EQ(manager.setupAuthorization(), 0) << "the server defined both rights";
    QDMScanDestructiveAlert alert(manager);
    KVQScanViewController panel(scan, manager, alert);
    panel.loadView();
    std::unique_ptr<QWidget> view(panel.scanView());
    panel.actionButton()->click();
    // Waiting for the start first matters: just after the click the scan may not be running yet,
    // and the wait for its end would succeed at once.
    ASSERT_TRUE(loop.runUntil([&] { return scan->isRunning(); }, 60s));
    ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 120s));
    EXPECT_EQ(scan->threats(), 1u);
    EXPECT_EQ(panel.threatsField()->text().toStdString(), "One threat found");
    EXPECT_TRUE(panel.threatsField()->font().bold());
    std::cout << "scan stopped with " << scan->threats() << " threat" << std::endl;
}

// The run stops on virus data the engine cannot load: the panel says it stopped and why, never
// "No threats found".
TEST(ScansGuiProgram, ShowsThatTheVirusDataStoppedARun) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const ScanPtr scan = manager.scanForIdentifier(environmentText("SCAN_ID"));
    ASSERT_TRUE(scan) << "the user's scan loads from its folder";
    QDMScanDestructiveAlert alert(manager);
    KVQScanViewController panel(scan, manager, alert);
    panel.loadView();
    // The caller owns the view. Declared after the panel, it is destroyed before it.
    std::unique_ptr<QWidget> view(panel.scanView());
    panel.actionButton()->click();
    ASSERT_TRUE(loop.runUntil([&] { return scan->isRunning(); }, 60s));
    ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 120s));
    EXPECT_EQ(scan->stopReason(), "The virus data is corrupt or missing.");
    // The stop itself is counted as the one error, which is what makes the panel show "Issues
    // detected" below.
    EXPECT_EQ(scan->errors(), 1u);
    EXPECT_EQ(panel.lastScannedField()->text().toStdString(),
              "Scan stopped: The virus data is corrupt or missing.");
    // A zero threat count from a run that was cut short would read as a clean result, so the line
    // must be hidden.
    EXPECT_TRUE(panel.threatsField()->isHidden()) << panel.threatsField()->text().toStdString();
    EXPECT_EQ(panel.issuesField()->text().toStdString(), "Issues detected");
    std::cout << "panel says: " << panel.lastScannedField()->text().toStdString() << std::endl;
}

TEST(ScansGuiProgram, StopsARunningSystemScanFromItsPanel) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const ScanPtr scan = manager.scanForIdentifier(environmentText("SCAN_ID"));
    ASSERT_TRUE(scan);
    // The run was started by another client of the server. This program must first learn of it, so
    // that the panel is built on a running scan and offers its stop button.
    ASSERT_TRUE(loop.runUntil([&] { return scan->isRunning(); }, 60s));
    QDMScanDestructiveAlert alert(manager);
    KVQScanViewController panel(scan, manager, alert);
    panel.loadView();
    std::unique_ptr<QWidget> view(panel.scanView());
    ASSERT_FALSE(panel.actionButton()->isHidden());
    panel.actionButton()->click();
    // The caller states the outcome expected for the user it runs as: "stopped" for the
    // administrator, "running" for the plain user.
    if (environmentText("EXPECT") == "stopped") {
        ASSERT_TRUE(loop.runUntil([&] { return !scan->isRunning(); }, 60s));
        std::cout << "system scan stopped" << std::endl;
        return;
    }
    // Rights are answered in order: once this one is, the panel's was too.
    std::optional<bool> granted;
    // A refusal leaves nothing to wait for on the scan, so the same right is asked once more as a
    // marker. The optional keeps "not answered yet" apart from "refused".
    manager.acquireRight(std::string(scanclient::kKVQAuthorizationStopSystemScan),
                         [&](bool answer) { granted = answer; });
    ASSERT_TRUE(loop.runUntil([&] { return granted.has_value(); }, 30s));
    EXPECT_FALSE(*granted);
    EXPECT_TRUE(scan->isRunning());
    std::cout << "stop refused" << std::endl;
}

TEST(ScansGuiProgram, DeletesAnIdleSystemScan) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const std::string identifier = environmentText("SCAN_ID");
    // The scan must load before the deletion, or its absence afterwards would prove nothing.
    ASSERT_TRUE(manager.scanForIdentifier(identifier));
    bool announced = false;
    auto observation = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(scanclient::kKVQSystemScansRemovedNotification), &manager,
        [&](const notify::LocalNotification&) { announced = true; });
    manager.deleteScanWithIdentifier(identifier);
    // Both are required: the removal has been announced to observers, and the manager no longer
    // finds the scan.
    ASSERT_TRUE(
        loop.runUntil([&] { return announced && !manager.scanForIdentifier(identifier); }, 60s));
    std::cout << "system scan deleted" << std::endl;
}

// What a person does that reaches the scan server, while the test holds it stopped: the loop's
// longest gap and wait over each action and the half second after it is printed for the test to
// judge.
TEST(ScansGuiProgram, ActionsKeepTheLoopTurningWhileTheServerIsStopped) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const ScanPtr scan = manager.scanForIdentifier(environmentText("SCAN_ID"));
    ASSERT_TRUE(scan);
    QDMScanDestructiveAlert alert(manager);
    KVQScanViewController panel(scan, manager, alert);
    panel.loadView();
    std::unique_ptr<QWidget> view(panel.scanView());
    bool toldWaiting = false;
    auto waiting = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(kKVQSchedulerWaitingNotification), &manager,
        [&](const notify::LocalNotification&) {
            // The flag stays set once a notification arrives while answers are missing; a later
            // one, posted when they are not, does not clear it.
            toldWaiting = toldWaiting || manager.schedulerAwaitsAnswer();
        });
    // The order matters: the deletion comes last because the earlier actions need the scan. The
    // lambdas refer to locals, so the list may only be replayed within this test.
    const std::vector<testing::ReplayedAction> actions = {
        {"Scan Now", [&] { panel.actionButton()->click(); }},
        {"a schedule set, Done",
         [&] {
             // Setting the schedule changes only the scan object; updateScan then passes the
             // edited scan to the manager, as Done does for the rename too.
             scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
             manager.updateScan(scan);
         }},
        {"renamed, Done",
         [&] {
             scan->setName(scan->name() + " renamed");
             manager.updateScan(scan);
         }},
        {"deleted", [&] { manager.deleteScanWithIdentifier(scan->identifier()); }},
    };
    testing::replayWatchingTheLoop(loop, actions, 500ms);
    // "yes" needs both halves: observers were told during the replay, and the scheduler's answers
    // are still missing at its end.
    std::cout << "the model says the scheduler has not answered: "
              << (toldWaiting && manager.schedulerAwaitsAnswer() ? "yes" : "no") << std::endl;
}

} // namespace
} // namespace tavrel::app
