// The shell against the real daemons: shell_daemon_test.cpp runs one of these tests as a chosen
// user. Each reads the folders it works on from the environment and prints what it found.
#include "app/quarantine/quarantine_window.h"
#include "app/shell/application_delegate.h"
#include "desktop/testsupport/gui_environment.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "outside/scankit/exclusion.h"
#include "outside/scankit/scan_keys.h"

#include <QApplication>
#include <QSettings>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

using testing::environmentText;

// Runs the real application delegate with two things replaced: dialogs are answered from a script,
// and termination is counted instead of ending the process. The tests act through the delegate and
// its windows, then run the loop until the daemons' answers have changed the state they look at.
class ShellGuiProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        KVQApplicationDelegate::initializeClass();
        // Installed before the delegate launches, so no real dialog can block the test. The
        // service owns the object; the plain pointer kept next to it is good only until TearDown()
        // replaces the service.
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        ApplicationEnvironment environment = standardApplicationEnvironment(loop);
        // A real termination would end the test program before it could check anything.
        environment.terminate = [this] { ++terminations; };
        environment.scanWindow.watchTimeZone = false;
        delegate = std::make_shared<KVQApplicationDelegate>(std::move(environment));
        delegate->applicationDidFinishLaunching();
    }
    void TearDown() override {
        // The delegate goes first, while the dialogs and the counter it can reach through its
        // environment still exist.
        delegate.reset();
        DialogService::setShared(nullptr);
    }
    // Runs the loop while waiting, because the delegate works on that same loop; a plain sleep
    // would hold up the changes being waited for. Answers false on a time-out.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
        return loop.runUntil(done, timeout, 20ms);
    }
    // The newest window; at least one scan must have been opened. The reference is to the
    // controller itself and not to the list's entry, so opening another scan does not redirect it.
    QDMContextualScanController& lastWindow() {
        return *delegate->contextualScans().back().controller;
    }
    static std::vector<std::string> filesIn(const std::string& folder) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path().string());
        }
        // A folder is listed in no particular order; sorting makes files[0] the same file on each
        // run.
        std::sort(files.begin(), files.end());
        return files;
    }

    // Declared before the delegate that is built on it, so it is destroyed after it.
    RunLoop loop;
    testing::ScriptedDialogs* dialogs = nullptr;
    std::shared_ptr<KVQApplicationDelegate> delegate;
    int terminations = 0;
};

TEST_F(ShellGuiProgram, ThreeFilesMakeOneWindowThatFindsTheThreatDespiteDefaultExclusions) {
    const ScanPtr defaultScan = KVQScanManager::sharedManager().defaultScan();
    ASSERT_TRUE(defaultScan);
    // The user made the default scan exclude the folder: Finder-item scans must not.
    auto configuration =
        std::make_shared<scankit::QDMScanConfiguration>(*defaultScan->configuration());
    // Changes a copy and then sets it on the scan, leaving the original configuration object as it
    // was.
    configuration->setExclusionItems(
        {scankit::QDMExclusionItem(environmentText("SCAN_FOLDER") + "/")});
    defaultScan->setConfiguration(configuration);
    const std::vector<std::string> files = filesIn(environmentText("SCAN_FOLDER"));
    // Proves that the exclusion really covers the files. If it did not, finding the threat below
    // would say nothing about the exclusion being dropped.
    ASSERT_EQ(configuration->validExclusionRules().size(), 1u);
    ASSERT_TRUE(scankit::QDMPathBasedExclusion::ruleExcludesPath(
        configuration->validExclusionRules()[0], files.at(0)));
    ASSERT_EQ(files.size(), 3u);
    delegate->applicationOpenFiles(files);
    ASSERT_EQ(delegate->contextualScans().size(), 1u);
    QDMContextualScanController& window = lastWindow();
    // The name shown is the first file's and the rest are counted: 3 files give "and 2 more
    // items".
    EXPECT_EQ(window.scanNameField()->text().toStdString(),
              "\"" + std::filesystem::path(files[0]).filename().string() + "\" and 2 more items");
    EXPECT_TRUE(window.window()->isVisible());
    ASSERT_TRUE(waitFor([&] { return !window.scan()->isRunning(); }));
    EXPECT_EQ(window.scan()->threats(), 1u) << "found with the default scan's exclusion dropped";
    EXPECT_EQ(window.threatsField()->text(), "One threat found");
    // Noted before the next window opens, which has to appear further right and further down.
    const QPoint first = window.window()->pos();
    delegate->applicationOpenFiles({files[0]});
    EXPECT_GT(lastWindow().window()->pos().x(), first.x());
    EXPECT_GT(lastWindow().window()->pos().y(), first.y());
    // With one threat this prints the exact words shell_daemon_test.cpp searches for.
    std::cout << "finder-item scan found " << window.scan()->threats() << " threat" << std::endl;
}

TEST_F(ShellGuiProgram, CountingStartsCalculatingAndClosingAsksToContinueOrStop) {
    delegate->applicationOpenFiles({environmentText("LONG_FOLDER")});
    QDMContextualScanController& window = lastWindow();
    // Read before the loop runs again, so it is still the text the window opened with.
    const std::string firstLine = window.itemsRemainingField()->text().toStdString();
    EXPECT_EQ(firstLine, "Calculating...");
    // At least 2 rather than exactly 2, since the state may move on between two looks. From there
    // on the field shows a number of items.
    ASSERT_TRUE(waitFor([&] { return window.scan()->executionState() >= 2; }));
    EXPECT_TRUE(window.itemsRemainingField()->text().startsWith("Items remaining: "));
    // The answer has to be scripted before close() raises the question. Alternate keeps window and
    // scan going; Default, further down, stops the scan.
    dialogs->script({AlertReturn::Alternate, false});
    window.window()->close();
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_TRUE(window.scan()->isRunning());
    dialogs->script({AlertReturn::Default, false});
    window.window()->close();
    EXPECT_FALSE(window.window()->isVisible());
    // The window disappears at once, but the scan ends only when the server has reacted, hence a
    // wait here and none above.
    ASSERT_TRUE(waitFor([&] { return !window.scan()->isRunning(); }, 60s))
        << "the server stopped the scan";
    std::cout << "stopped from the close prompt" << std::endl;
}

TEST_F(ShellGuiProgram, AThreatShowsTheQuarantineManagerButtonWhichListsIt) {
    delegate->applicationOpenFiles({environmentText("THREAT_FOLDER")});
    QDMContextualScanController& window = lastWindow();
    ASSERT_TRUE(waitFor([&] { return !window.scan()->isRunning(); }));
    EXPECT_EQ(window.threatsField()->text(), "One threat found");
    EXPECT_FALSE(window.quarantineManagerButton()->isHidden());
    window.quarantineManagerButton()->click();
    auto& quarantine = delegate->quarantineManager();
    EXPECT_TRUE(quarantine.window()->isVisible());
    // The list is filled after the window opens, so it is searched repeatedly while the loop runs.
    // The name belongs to the standard test file that the daemon test put in the folder.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& row : quarantine.adaptor().threats()) {
            if (row->threatName() == "Test-File/Standard") {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(waitFor([&] { return delegate->badgeShown(); }));
    // Read only after the badge is shown, as the title changes along with it.
    EXPECT_TRUE(delegate->scanWindowController()->window()->windowTitle().endsWith(")"));
    std::cout << "quarantine manager lists the threat; title "
              << delegate->scanWindowController()->window()->windowTitle().toStdString()
              << std::endl;
}

TEST_F(ShellGuiProgram, QuitPromptsForTwoRunningScansAndTheForcedQuitCancelsThem) {
    // Opening the same folder twice gives two separate scans, which the quit prompt needs to speak
    // of several.
    delegate->applicationOpenFiles({environmentText("LONG_FOLDER")});
    delegate->applicationOpenFiles({environmentText("LONG_FOLDER")});
    // Kept here because both scans are questioned again after the quit.
    const ScanPtr first = delegate->contextualScans()[0].scan;
    const ScanPtr second = delegate->contextualScans()[1].scan;
    ASSERT_TRUE(
        waitFor([&] { return first->executionState() >= 2 && second->executionState() >= 2; }));
    // Alternate declines the quit, so nothing terminates and both scans go on.
    dialogs->script({AlertReturn::Alternate, false});
    delegate->quitApplication();
    // One prompt stands for both scans; it is not repeated for each.
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Several scans still running");
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(first->isRunning() && second->isRunning());
    // The forced quit arrives as a notification, not through quitApplication(). No further answer
    // is scripted, and the count of prompts must stay at 1.
    ASSERT_TRUE(
        notify::DistributedNotificationCenter::defaultCenter().post("com.tavrel.gui.quit.force"));
    ASSERT_TRUE(waitFor([&] { return terminations == 1; }, 30s));
    EXPECT_EQ(dialogs->shown().size(), 1u) << "no prompt for the forced quit";
    // Termination is requested before the scans are known to have ended, so their end is awaited
    // separately.
    ASSERT_TRUE(waitFor([&] { return !first->isRunning() && !second->isRunning(); }, 60s))
        << "the server cancelled both";
    std::cout << "forced quit cancelled both scans" << std::endl;
}

} // namespace
} // namespace tavrel::app
