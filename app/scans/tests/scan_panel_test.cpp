// The scan panel offscreen: its texts, fonts and button for each state of its scan.
#include "app/scans/scan_panel.h"
#include "app/scans/tests/scan_test_environment.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

namespace tavrel::app {
namespace {

// Checks what a scan panel says and offers for given values of its scan, reading the widgets
// directly without showing a window. The fixture supplies a manager whose surroundings are
// recorded or answered by the test; userScan makes a scan and panelFor puts a panel on it. Values
// set before panelFor test the first drawing, and values set after it test that the panel follows
// its scan unprompted. Rights are answered from grant_ within the same call, so results can be
// checked without turning the event loop.
constexpr double kDistantPast = -63113904000.0;
// Both far dates are markers rather than times to print: a last scan in the distant past reads as
// never run, one in the distant future as never completed. Ordinary values count seconds from the
// start of 2001 in UTC, so 0.0 prints as 1/1/01 12:00 AM.
constexpr double kDistantFuture = 63113904000.0;

// ScanTestEnvironment is a base rather than a member, so its recorders exist before environment()
// hands out lambdas that point into them. Members are destroyed in reverse order: the manager must
// stay declared before the alert that is built on it.
class ScanPanelTest : public ::testing::Test, public ScanTestEnvironment {
  protected:
    void SetUp() override { ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0); }

    // Each path goes in at the current item count, so the scope keeps the order given. Passing {}
    // gives a scan with an empty scope. Group 4 makes it a user scan; a test that needs a system
    // scan sets group 2 afterwards.
    ScanPtr userScan(std::vector<std::string> paths = {"/data/reports"}) {
        auto scan = ClientScan::create();
        scan->setName("Reports");
        scan->setGroup(4);
        for (const auto& path : paths) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
                scan->scope().countOfScanItems());
        }
        return scan;
    }
    // loadView has to run before scanView is asked for its widget. The fixture owns that widget
    // and the caller owns the panel, so a panel local to a test is destroyed before its view.
    std::unique_ptr<KVQScanViewController> panelFor(const ScanPtr& scan) {
        auto panel = std::make_unique<KVQScanViewController>(scan, manager_, alert_);
        panel->loadView();
        views_.emplace_back(panel->scanView());
        return panel;
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    KVQScanManager manager_{environment()};
    QDMScanDestructiveAlert alert_{manager_};
    std::vector<std::unique_ptr<QWidget>> views_;
};

TEST_F(ScanPanelTest, LastRunAndThreatTextsPerState) {
    struct Case {
        const char* what;
        double lastScanned;
        std::uint64_t threats;
        const char* lastRun;
        const char* threatText;
        bool threatsShown;
        bool bold;
        // Rows that leave out the trailing fields get no errors and no scanned files.
        std::uint64_t errors = 0;
        std::uint64_t scanned = 0;
        const char* stopReason = ""; // why a fatal error stopped the last run
    };
    // The error rows show when a zero count may be displayed: with 1 error and 0 files scanned the
    // threat line is hidden, with 1 error and 3 files it is shown. The text is set even when
    // hidden, so both are checked.
    const Case cases[] = {
        {"never run", kDistantPast, 0, "This scan has never been run.", "No threats found", false,
         false},
        {"never completed", kDistantFuture, 0, "This scan has never been completed.",
         "No threats found", true, false},
        {"no threat", 0.0, 0, "Last scanned: 1/1/01 12:00 AM", "No threats found", true, false},
        {"one threat", 0.0, 1, "Last scanned: 1/1/01 12:00 AM", "One threat found", true, true},
        {"many threats", 0.0, 1234, "Last scanned: 1/1/01 12:00 AM", "1,234 threats found", true,
         true},
        {"nothing read, items unreadable", 0.0, 0, "Last scanned: 1/1/01 12:00 AM",
         "No threats found", false, false, 1, 0},
        {"one item unreadable, others read", 0.0, 0, "Last scanned: 1/1/01 12:00 AM",
         "No threats found", true, false, 1, 3},
        // The run stopped, counting its stop as an error: no clean result, and why it stopped.
        {"stopped by virus data that cannot be loaded", 0.0, 0,
         "Scan stopped: The virus data is corrupt or missing.", "No threats found", false, false, 1,
         0, "The virus data is corrupt or missing."},
    };
    // The expected 12:00 AM holds only in UTC; a zone west of it would print the evening of
    // 12/31/00. tzset makes the C library take up the changed variable.
    tavrel::testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    for (const Case& test : cases) {
        auto scan = userScan();
        scan->setValueForKey(scankit::QDMScanLastScannedKey, pl::Date{test.lastScanned});
        scan->setValueForKey(scankit::QDMScanThreatsKey, test.threats);
        scan->setValueForKey(scankit::QDMScanErrorsKey, test.errors);
        scan->setValueForKey(scankit::QDMScanFilesScannedKey, test.scanned);
        scan->setValueForKey(scanclient::kStopReasonKey, std::string(test.stopReason));
        auto panel = panelFor(scan);
        EXPECT_TRUE(panel->lastScannedField()->text().startsWith(test.lastRun))
            << test.what << ": " << panel->lastScannedField()->text().toStdString();
        EXPECT_EQ(panel->threatsField()->text().toStdString(), test.threatText) << test.what;
        // isHidden tells whether the panel itself hid the field. isVisible would be false in every
        // row, because the parent view is never shown.
        EXPECT_EQ(!panel->threatsField()->isHidden(), test.threatsShown) << test.what;
        EXPECT_EQ(panel->threatsField()->font().bold(), test.bold) << test.what;
        EXPECT_EQ(panel->issuesField()->text().toStdString(),
                  test.errors >= 1 ? "Issues detected" : "")
            << test.what;
    }
    // A change of the count while shown redraws it.
    auto scan = userScan();
    auto panel = panelFor(scan);
    // Nothing is called on the panel between this change and the check, so the new text can only
    // come from the panel reacting to the scan's value.
    scan->setValueForKey(scankit::QDMScanThreatsKey, std::uint64_t{2});
    EXPECT_EQ(panel->threatsField()->text().toStdString(), "2 threats found");
    scan->setValueForKey(scankit::QDMScanErrorsKey, std::uint64_t{1});
    EXPECT_EQ(panel->issuesField()->text().toStdString(), "Issues detected");
}

TEST_F(ScanPanelTest, NextRunTextsInTheLocalZoneAcrossTheOctoberChange) {
    // Berlin is chosen for its clock change between "now" and the last row. The zone is set for
    // the process as well as in the QDateTime, so local-time conversions agree with it.
    tavrel::testing::ScopedEnv zone("TZ", "Europe/Berlin");
    ::tzset();
    // Tuesday, 20 October 2026, 08:00 in Berlin (summer time); the clocks go back on Sunday 25.
    const QDateTime now(QDate(2026, 10, 20), QTime(8, 0), QTimeZone("Europe/Berlin"));
    struct Case {
        const char* day;
        const char* expected;
    };
    // Monday is the row that crosses the change. From Tuesday 10:00, adding six fixed days of 24
    // hours would land on Monday 9:00 AM, since Sunday has 25 hours; the expected 10:00 AM needs
    // calendar days.
    const Case cases[] = {
        {"Tuesday", "Next scheduled scan: Today 10:00 AM"},
        {"Wednesday", "Next scheduled scan: Tomorrow 10:00 AM"},
        {"Friday", "Next scheduled scan: 10/23/26 10:00 AM"},
        {"Monday", "Next scheduled scan: 10/26/26 10:00 AM"},
    };
    for (const Case& test : cases) {
        auto scan = userScan();
        scan->setSchedule({true, {test.day}, pl::Array{pl::Value("10:00")}});
        auto panel = panelFor(scan);
        // The panel was loaded with its own clock, so after replacing it the text must be
        // refreshed by hand.
        panel->now = [now] { return now; };
        panel->refreshNextScheduledScan();
        EXPECT_EQ(panel->nextScheduledField()->text().toStdString(), test.expected) << test.day;
        EXPECT_FALSE(panel->nextScheduledField()->isHidden()) << test.day;
    }
    ::unsetenv("TZ");
    ::tzset();
}

// The default scan keeps its stored name; a person reads this platform's words.
TEST_F(ScanPanelTest, TheDefaultScanIsShownAsScanThisComputer) {
    auto scan = ClientScan::scanWithIdentifier(scankit::QDMScan::defaultScanIdentifier());
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->name(), "Scan This Mac");
    auto panel = panelFor(scan);
    EXPECT_EQ(panel->nameField()->text(), "Scan This Computer");
}

TEST_F(ScanPanelTest, ScopeTexts) {
    struct Case {
        std::vector<std::string> paths;
        bool exclusions;
        bool allVolumes;
        const char* expected;
    };
    // The four paths share only /data, which becomes the folder named. /data/b/c lies inside
    // /data/b yet both count, giving 4 items. The last two rows have the same empty list and
    // differ only in the all-volumes flag, which takes precedence over "No items in scan".
    const Case cases[] = {
        {{"/data/reports"}, false, false, "Scan /data/reports"},
        {{"/data/a", "/data/b/c", "/data/d", "/data/b"}, false, false, "Scan 4 items in /data"},
        {{"/data/a", "/data/b/c", "/data/d", "/data/b"},
         true,
         false,
         "Scan 4 items in /data (exclusions apply)"},
        {{}, false, false, "No items in scan"},
        {{}, false, true, "Scan all files and folders on this computer"},
    };
    for (const Case& test : cases) {
        auto scan = userScan(test.paths);
        scan->scope().setAllLocalVolumes(test.allVolumes);
        if (test.exclusions) {
            // The new configuration starts from the scan's present options, so adding an exclusion
            // leaves the others as they were.
            auto configuration = std::make_shared<scankit::QDMScanConfiguration>(
                scan->configuration()->configOptions());
            configuration->setExclusionItems({scankit::QDMExclusionItem("/data/a/tmp/")});
            scan->setConfiguration(configuration);
        }
        auto panel = panelFor(scan);
        EXPECT_EQ(panel->scopeField()->text().toStdString(), test.expected);
    }
    // Paths with nothing in common fall back to "/", while a single path is its own root, without
    // its trailing slash.
    EXPECT_EQ(KVQScanViewController::commonRootOfPaths({"/a/b", "/c/d"}).toStdString(), "/");
    EXPECT_EQ(KVQScanViewController::commonRootOfPaths({"/a/b/"}).toStdString(), "/a/b");
}

TEST_F(ScanPanelTest, ProgressTextsAndTheButtonPerState) {
    auto scan = userScan();
    auto panel = panelFor(scan);
    EXPECT_EQ(panel->actionButton()->text().toStdString(), "Scan Now");
    EXPECT_TRUE(panel->actionButton()->isEnabled());
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{1});
    EXPECT_EQ(panel->filesRemainingField()->text().toStdString(), "Calculating...");
    EXPECT_EQ(panel->actionButton()->text().toStdString(), "Stop Scan");
    EXPECT_TRUE(panel->lastScannedField()->isHidden());
    // The same number reads differently by state: in state 1 it is the count so far, in state 2
    // what is left to scan.
    scan->setValueForKey(scankit::QDMScanFilesRemainingKey, std::uint64_t{12345});
    EXPECT_EQ(panel->filesRemainingField()->text().toStdString(), "Counting Items: 12,345");
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{2});
    EXPECT_EQ(panel->filesRemainingField()->text().toStdString(), "Items remaining: 12,345");

    // An empty scope cannot be started: the button is disabled and the action does nothing.
    auto empty = userScan({});
    auto emptyPanel = panelFor(empty);
    EXPECT_FALSE(emptyPanel->actionButton()->isEnabled());
    // Qt ignores clicks on a disabled button, so the action is called directly to test its own
    // check of the scope.
    emptyPanel->scanAction();
    EXPECT_FALSE(empty->isRunning());
}

TEST_F(ScanPanelTest, SystemScanHasNoButtonIdleAndAsksTheStopRightRunning) {
    auto scan = userScan();
    scan->setGroup(2);
    auto panel = panelFor(scan);
    EXPECT_TRUE(panel->actionButton()->isHidden());
    EXPECT_EQ(panel->iconView()->objectName().toStdString(), "scan_zrc-initiated");
    // With the button hidden, the direct call proves that the action itself declines, and does so
    // before asking for any right.
    panel->scanAction();
    EXPECT_FALSE(scan->isRunning()) << "an idle system scan is never started here";
    EXPECT_TRUE(asked_.empty());

    std::vector<std::string> stateChanges;
    auto observation = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(kKVQScanExecutionStateChangedNotification), panel.get(),
        [&](const notify::LocalNotification& posted) { stateChanges.push_back(posted.name); });
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{2});
    // One change of state must post exactly one notification; a second post for the same change
    // would make this 2.
    EXPECT_EQ(stateChanges.size(), 1u);
    EXPECT_FALSE(panel->actionButton()->isHidden());
    EXPECT_EQ(panel->actionButton()->text().toStdString(), "Stop Scan");
    // The manager's askRight reads grant_ at the time of asking, so changing it after the manager
    // was built still takes effect.
    grant_ = false;
    panel->actionButton()->click();
    EXPECT_EQ(asked_, std::vector<std::string>{"com.tavrel.zrc.StopScan"});
    EXPECT_TRUE(scan->isRunning()) << "a refused right leaves it running";
}

} // namespace
} // namespace tavrel::app
