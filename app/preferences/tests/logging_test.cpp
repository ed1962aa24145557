// The logging and live-lookup panes against a real TavrelConfigD.
#include "app/preferences/logging_settings.h"
#include "app/preferences/nimbrel_settings.h"
#include "app/preferences/tests/preferences_fixture.h"

#include <fstream>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// Exercises the log location, size limit, system log, view and clear controls, and the live-lookup
// check box. The usual path is to set a control, call the pane's handler, wait for the key to be
// stored and read it back through a client; changes written from elsewhere have to travel the
// other way into the controls. The change count is noted before each edit so that the wait cannot
// be met by an older change. Dialog and panel answers are scripted before the call that asks for
// them.
class LoggingPaneTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
};

// Nothing has been written yet, so these are the values the pane shows for untouched settings.
TEST_F(LoggingPaneTest, ShowsTheStoredValues) {
    KVQLoggingSettings pane;
    EXPECT_EQ(pane.pathField()->text(), "/Library/Logs/Tavrel Anti-Virus.log");
    EXPECT_EQ(pane.systemLogCheckbox()->checkState(), Qt::Unchecked);
    EXPECT_EQ(pane.limitField()->text(), "0");
}

TEST_F(LoggingPaneTest, AnEmptiedLimitStoresAndShowsZero) {
    KVQLoggingSettings pane;
    // Starting from 25 makes the later zero a real change, both in the field and in the store.
    writeElsewhere(common(), pl::Value(std::int64_t{25}), "LogFileLimit");
    ASSERT_EQ(pane.limitField()->text(), "25");
    const std::size_t from = changes.size();
    pane.limitField()->clear();
    // Ending the edit turns the empty text into a number, so the field shows "0" again instead of
    // staying blank.
    pane.controlTextDidEndEditing();
    EXPECT_EQ(pane.limitField()->text(), "0");
    ASSERT_TRUE(stored("LogFileLimit", from));
    EXPECT_EQ(common()->integerForKeyIfAnswered("LogFileLimit"), std::optional<std::int64_t>(0));
}

TEST_F(LoggingPaneTest, TheSystemLogBoxWritesBothKeysAndFollowsTheUpdateDomain) {
    KVQLoggingSettings pane;
    // One mark serves both waits below, because the single click writes a key in each of two
    // domains.
    const std::size_t from = changes.size();
    pane.systemLogCheckbox()->setCheckState(Qt::Checked);
    pane.logToSystemLog();
    ASSERT_TRUE(stored("LogIntoSyslog", from));
    ASSERT_TRUE(stored("UpdateLogIntoSyslog", from));
    EXPECT_EQ(common()->boolForKeyIfAnswered("LogIntoSyslog"), std::optional<bool>(true));
    EXPECT_EQ(update()->boolForKeyIfAnswered("UpdateLogIntoSyslog"), std::optional<bool>(true));

    // LogIntoSyslog is still true in the common domain here. The box goes off because the update
    // domain's key alone is enough to clear it.
    writeElsewhere(update(), pl::Value(false), "UpdateLogIntoSyslog");
    EXPECT_EQ(pane.systemLogCheckbox()->checkState(), Qt::Unchecked);
}

TEST_F(LoggingPaneTest, TheChosenLogLocationIsStoredAndShown) {
    KVQLoggingSettings pane;
    panels->scriptSave(QStringLiteral("/Users/Shared/av.log"));
    pane.chooseLogFile();
    // The panel's answer arrives through the event loop, so the field is polled rather than read
    // straight after the call.
    ASSERT_TRUE(waitFor([&] { return pane.pathField()->text() == "/Users/Shared/av.log"; }));
    ASSERT_EQ(panels->saveSpecs.size(), 1u);
    const SavePanelOptions& panel = panels->saveSpecs[0];
    EXPECT_EQ(panel.title, "Tavrel Anti-Virus Log Location");
    EXPECT_EQ(panel.nameFieldLabel, "New Log:");
    // Folder and proposed name are the two halves of the location in use before the choice,
    // "/Library/Logs/Tavrel Anti-Virus.log".
    EXPECT_EQ(panel.directory, "/Library/Logs");
    EXPECT_EQ(panel.proposedName, "Tavrel Anti-Virus.log");
    ASSERT_TRUE(stored("LogFilePath", 0));
    EXPECT_EQ(common()->stringForKey("LogFilePath"),
              std::optional<std::string>("/Users/Shared/av.log"));
}

TEST_F(LoggingPaneTest, ViewOpensAnExistingLogAndAlertsForAMissingOne) {
    KVQLoggingSettings pane;
    std::vector<QUrl> opened;
    // Replacing the opener records the URL and keeps the test from launching a viewer.
    pane.openUrl = [&](const QUrl& url) { opened.push_back(url); };
    pane.viewLog();
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Tavrel Anti-Virus Preferences Error");
    EXPECT_EQ(dialogs->shown()[0].informativeText, "The log file does not exist.");
    EXPECT_TRUE(opened.empty());

    const std::string log = paths::resolve(paths::kProductLog);
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    { std::ofstream(log) << "a line\n"; }
    pane.viewLog();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(log)));
    // The count is still one, from the first attempt: opening an existing log adds no alert.
    EXPECT_EQ(dialogs->shown().size(), 1u);
    std::filesystem::remove(log);
}

TEST_F(LoggingPaneTest, ClearWithTheScanServerDownSaysSo) {
    KVQLoggingSettings pane;
    // "Yes" is the alternate button and "No" the default, so confirming the deletion takes a
    // deliberate choice. The pane then tries to clear the log, and the failure comes back later as
    // a second dialog, hence the wait for two.
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    pane.clearLog();
    ASSERT_TRUE(waitFor([&] { return dialogs->shown().size() == 2; }));
    EXPECT_EQ(dialogs->shown()[0].title,
              "Are you sure that you want to delete the contents of the log?");
    EXPECT_EQ(dialogs->shown()[0].defaultButton, "No");
    EXPECT_EQ(dialogs->shown()[0].alternateButton, "Yes");
    EXPECT_EQ(dialogs->shown()[1].title, "Tavrel Anti-Virus Preferences Error");
    EXPECT_NE(dialogs->shown()[1].informativeText.indexOf("scan server is not running"), -1);
}

TEST_F(LoggingPaneTest, LockedDisablesAllButView) {
    KVQLoggingSettings pane;
    pane.setAuthorization(false);
    // The casts give the different widget types one common pointer type, which the braced list
    // needs to be looped over.
    for (QWidget* control :
         {static_cast<QWidget*>(pane.chooseButton()), static_cast<QWidget*>(pane.clearButton()),
          static_cast<QWidget*>(pane.systemLogCheckbox()),
          static_cast<QWidget*>(pane.limitField())}) {
        EXPECT_FALSE(control->isEnabled());
    }
    // Viewing changes no setting, so it stays available without authorization.
    EXPECT_TRUE(pane.viewButton()->isEnabled());
}

// Live lookup starts switched on, so the test turns it off first to get a real change, then has
// another client turn it back on.
TEST_F(LoggingPaneTest, LiveLookupWritesAndFollowsNimbrelEnabled) {
    KVQNimbrelSettings pane;
    ASSERT_EQ(pane.checkbox()->checkState(), Qt::Checked);
    const std::size_t from = changes.size();
    pane.checkbox()->setCheckState(Qt::Unchecked);
    pane.setNimbrelState();
    ASSERT_TRUE(stored("NimbrelEnabled", from));
    EXPECT_EQ(common()->boolForKeyIfAnswered("NimbrelEnabled"), std::optional<bool>(false));
    writeElsewhere(common(), pl::Value(true), "NimbrelEnabled");
    EXPECT_EQ(pane.checkbox()->checkState(), Qt::Checked);
}

} // namespace
} // namespace tavrel::app
