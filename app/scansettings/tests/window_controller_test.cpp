// The pop-over's controller offscreen: the name check, trimming, what closing saves, the status
// line and the tab hand-over while an exclusion edit is invalid.
#include "app/scansettings/scan_settings_window_controller.h"
#include "app/scansettings/tests/settings_test_support.h"
#include "outside/scankit/scan.h"

#include <QApplication>

namespace tavrel::app {
namespace {

using testing::adminOptions;
using testing::SettingsTest;

// Gives the tests two stored user scans, WEEKLY and NIGHTLY, and a manager that has loaded them. A
// test calls open() for the scan it wants and then works through the controller's own widgets,
// while stored() shows what reached the store.
class WindowControllerTest : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        define("WEEKLY", "Weekly", 4);
        define("NIGHTLY", "Nightly", 4);
        manager_ = std::make_unique<KVQScanManager>(environment());
        manager_->reloadUserScans();
    }
    // The controller was handed *manager_ by reference, so it goes first, then the manager, and
    // only then what the base class set up.
    void TearDown() override {
        controller_.reset();
        manager_.reset();
        SettingsTest::TearDown();
    }
    // Builds and shows the pop-over for one scan, without a parent widget. The returned reference
    // is good until controller_ is reset or open() is called again. The new controller is built
    // before the assignment destroys an old one, so tests that open twice reset controller_ in
    // between.
    KVQScanSettingsWindowController& open(const std::string& identifier) {
        const ScanPtr scan = manager_->scanForIdentifier(identifier);
        // A fatal ASSERT needs a function returning void, so a missing scan is reported here and
        // the function still goes on.
        EXPECT_TRUE(scan) << identifier;
        controller_ = std::make_unique<KVQScanSettingsWindowController>(
            scan, manager_->scanNames(), nullptr, *manager_, adminOptions(true));
        controller_->window()->show();
        return *controller_;
    }
    std::unique_ptr<KVQScanManager> manager_;
    // Declared after manager_, so that it is also destroyed before it when the fixture itself
    // goes.
    std::unique_ptr<KVQScanSettingsWindowController> controller_;
};

TEST_F(WindowControllerTest, NamesInUseOrEmptyDisableDone) {
    KVQScanSettingsWindowController& controller = open("NIGHTLY");
    const QString inUse = QStringLiteral("This name is already in use.  Please use another name.");
    const QString empty = QStringLiteral("The scan must have a name.");
    // An empty problem means the name is accepted; otherwise it is the exact tooltip expected on
    // the warning icon.
    struct Case {
        const char* what;
        QString typed;
        QString problem;
    };
    // All names are typed into the same open pop-over, one after the other. "Nightly" is in the
    // list of names handed to the controller, yet it must pass because it is this scan's own
    // opening name. The default scan is matched under two names, each without regard to case or
    // surrounding blanks.
    const Case cases[] = {
        {"another scan's name in another case", QStringLiteral("WEEKLY"), inUse},
        {"the default name in any case", QStringLiteral("scan THIS mac"), inUse},
        {"the default name with blanks around it", QStringLiteral("  Scan This Mac "), inUse},
        {"the default scan's shown name", QStringLiteral("Scan This Computer"), inUse},
        {"the shown name in another case", QStringLiteral(" scan this COMPUTER"), inUse},
        {"the name it had when the pop-over opened", QStringLiteral("Nightly"), {}},
        {"blanks only", QStringLiteral("   "), empty},
        {"a new name", QStringLiteral("Evening"), {}},
    };
    for (const Case& test : cases) {
        type(controller.nameTextField(), test.typed);
        EXPECT_EQ(controller.doneButton()->isEnabled(), test.problem.isEmpty()) << test.what;
        // isVisible() is true only when the window around the icon is visible too, which is why
        // open() shows it.
        EXPECT_EQ(controller.invalidNameIcon()->isVisible(), !test.problem.isEmpty()) << test.what;
        EXPECT_EQ(controller.invalidNameIcon()->toolTip(), test.problem) << test.what;
        // Red text marks a taken name only. A blank name has the icon and tooltip, but the text
        // keeps its normal colour.
        EXPECT_EQ(controller.nameTextField()->palette().color(QPalette::Text) == QColor(Qt::red),
                  test.problem == inUse)
            << test.what;
    }
}

TEST_F(WindowControllerTest, DoneTrimsTheNameAndSaves) {
    KVQScanSettingsWindowController& controller = open("NIGHTLY");
    type(controller.nameTextField(), QStringLiteral("  Late at night  "));
    controller.doneButton()->click();
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_EQ(stored("NIGHTLY")->name(), "Late at night");
    // The comparison is with the whole list of calls, so a second rename, or one with the
    // untrimmed name, would fail here. The blanks inside the name stay.
    EXPECT_EQ(calls_, (std::vector<std::string>{"rename Late at night NIGHTLY"}))
        << "the scheduler hears the new name";
}

// A rejected name must not cost the user the rest of the edits: the name falls back to the one at
// opening while the added scan item is still saved.
TEST_F(WindowControllerTest, ClosingWithATakenNameKeepsTheOpeningNameAndTheOtherEdits) {
    struct Case {
        const char* what;
        QString typed;
        std::string saved;
    };
    // The accepted name comes last because it renames the stored scan. Placed earlier, the scan
    // would open as "Dawn" and the rounds expecting "Nightly" would fail.
    const Case cases[] = {{"a taken name", QStringLiteral("weekly"), "Nightly"},
                          {"an empty name", QStringLiteral("  "), "Nightly"},
                          {"a good name", QStringLiteral("Dawn"), "Dawn"}};
    for (const Case& test : cases) {
        KVQScanSettingsWindowController& controller = open("NIGHTLY");
        controller.scopeController().scanItems().appendPaths({"/added"});
        type(controller.nameTextField(), test.typed);
        // close() returning true means the window accepted the close, even with a name that would
        // disable Done.
        EXPECT_TRUE(controller.window()->close()) << test.what;
        const auto saved = stored("NIGHTLY");
        EXPECT_EQ(saved->name(), test.saved) << test.what;
        EXPECT_EQ(saved->scope().scanItems().back()->path(), "/added") << test.what;
        // The manager's scan has to agree with the stored one, so both are checked.
        EXPECT_EQ(manager_->scanForIdentifier("NIGHTLY")->name(), test.saved) << test.what;
        // Ends the round without a controller, so that the next open() doesn't build one while
        // this one is still alive.
        controller_.reset();
    }
}

TEST_F(WindowControllerTest, TheStatusLineSaysWhatKeepsTheScanFromRunning) {
    KVQScanSettingsWindowController& controller = open("NIGHTLY");
    const ScanPtr scan = controller.targetScan();
    struct Case {
        const char* what;
        std::vector<std::string> items;
        bool allLocalVolumes;
        // Filled in below as the on/off flag, the days and the times.
        scankit::QDMScanSchedule schedule;
        QString message;
    };
    const QString noItem = QStringLiteral("At least one scan item is required to run this scan.");
    const QString noDayOrTime =
        QStringLiteral("Scheduled scans require at least one day and one time.");
    // The schedule counts only when it is switched on: {true, {"Monday"}, {}} lacks a time and is
    // reported, while {false, {}, {}} lacks both and is not. All local volumes stand in for scan
    // items, so that case has no message despite its empty list.
    const Case cases[] = {
        {"no items", {}, false, {}, noItem},
        {"all local volumes without items", {}, true, {}, {}},
        {"days but no times", {"/x"}, false, {true, {"Monday"}, {}}, noDayOrTime},
        {"times but no days",
         {"/x"},
         false,
         {true, {}, pl::Array{pl::Value("10:00")}},
         noDayOrTime},
        {"a switched-off empty schedule", {"/x"}, false, {false, {}, {}}, {}},
        {"a whole schedule", {"/x"}, false, {true, {"Monday"}, pl::Array{pl::Value("10:00")}}, {}},
    };
    for (const Case& test : cases) {
        // The rounds share one scan, so each starts by clearing the items of the round before.
        scan->scope().removeAllScanItems();
        for (const auto& path : test.items) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true), 0);
        }
        scan->scope().setAllLocalVolumes(test.allLocalVolumes);
        scan->setSchedule(test.schedule);
        // The scan was changed directly and not through the pop-over's controls, so the status is
        // brought up to date by hand.
        controller.updateSettingsStatus();
        EXPECT_EQ(controller.invalidSettingTextField()->text(), test.message) << test.what;
        EXPECT_EQ(controller.invalidSettingIcon()->isVisible(), !test.message.isEmpty())
            << test.what;
    }
}

TEST_F(WindowControllerTest, AnInvalidExclusionEditHoldsItsTabUntilDiscarded) {
    KVQScanSettingsWindowController& controller = open("NIGHTLY");
    controller.selectTabWithIdentifier(QString::fromLatin1(kExcludedItemsTabIdentifier));
    KVQConfigurationController& configuration = controller.configurationController();
    configuration.addExclusion();
    // Fatal, because the next step types into this editor.
    ASSERT_NE(configuration.exclusionEditor(), nullptr);
    type(configuration.exclusionEditor(), QStringLiteral("/what?/"));
    // Sets the answer to the alert that the tab change is about to raise. Default means to go on
    // editing, so the selected tab must stay.
    dialogs_->script({AlertReturn::Default, false});
    controller.selectTabWithIdentifier(QString::fromLatin1(kScheduleTabIdentifier));
    EXPECT_EQ(controller.selectedTabIdentifier(), QString::fromLatin1(kExcludedItemsTabIdentifier))
        << "OK: go on editing";
    EXPECT_EQ(dialogs_->shown().size(), 1u);
    dialogs_->script({AlertReturn::Default, false});
    EXPECT_FALSE(controller.window()->close()) << "nor does the window close";
    // Alternate discards the edit. The same tab change now goes through, and the unfinished
    // exclusion's row disappears with it.
    dialogs_->script({AlertReturn::Alternate, false});
    controller.selectTabWithIdentifier(QString::fromLatin1(kScheduleTabIdentifier));
    EXPECT_EQ(controller.selectedTabIdentifier(), QString::fromLatin1(kScheduleTabIdentifier));
    EXPECT_EQ(configuration.exclusions().rowCount(), 0) << "the discarded new exclusion went";
}

TEST_F(WindowControllerTest, SystemScansAreShownButNeverSavedOrRenamed) {
    // Defined after SetUp(), so the system scans have to be reloaded before open() can find it.
    // The blanks around the name are deliberate: Done trims names it saves, so finding them intact
    // afterwards shows that nothing was written.
    const ScanPtr system = define("SYSTEM", "  System  ", 2);
    manager_->reloadSystemScans();
    KVQScanSettingsWindowController& controller = open("SYSTEM");
    EXPECT_TRUE(controller.nameTextField()->isReadOnly());
    EXPECT_FALSE(controller.scopeController().isScanItemsTableViewEnabled());
    EXPECT_FALSE(controller.configurationController().isExclusionsTableViewEnabled());
    controller.doneButton()->click();
    EXPECT_EQ(stored("SYSTEM")->name(), "  System  ");
}

TEST_F(WindowControllerTest, TheDefaultScanShowsItsWholeComputerScopeAndFinderNote) {
    KVQScanSettingsWindowController& controller = open(scankit::QDMScan::defaultScanIdentifier());
    EXPECT_EQ(controller.viewOfTab(QString::fromLatin1(kScanItemsTabIdentifier)),
              controller.allLocalVolumesScopeView());
    EXPECT_TRUE(controller.invalidSettingTextField()->text().isEmpty())
        << "all local volumes need no scan item";
    // The label can only be visible while its tab is selected, hence the switch before the check.
    controller.selectTabWithIdentifier(QString::fromLatin1(kExcludedItemsTabIdentifier));
    EXPECT_TRUE(controller.configurationController().finderSettingsLabel()->isVisible());
    // Ends the life of the object behind `controller`, which must not be used below this line.
    controller_.reset();
    KVQScanSettingsWindowController& user = open("NIGHTLY");
    EXPECT_EQ(user.viewOfTab(QString::fromLatin1(kScanItemsTabIdentifier)),
              user.editableScopeView());
}

TEST_F(WindowControllerTest, RemovingScanItemsSelectsTheNextOne) {
    KVQScanSettingsWindowController& controller = open("NIGHTLY");
    KVQScopeController& scope = controller.scopeController();
    scope.scanItems().appendPaths({"/b", "/c"});
    struct Case {
        int selected;
        std::vector<std::string> left;
        int selectedAfter;
    };
    // The rounds work on one shrinking list that starts as /tmp, /b, /c. Removing row 1 leaves
    // /tmp, /c and selects row 1, now /c. Removing that leaves no row after it, so row 0 is
    // selected. Removing the last item leaves no selection, written as -1.
    const Case cases[] = {{1, {"/tmp", "/c"}, 1}, {1, {"/tmp"}, 0}, {0, {}, -1}};
    for (const Case& test : cases) {
        scope.scanItemsTable()->selectRow(test.selected);
        scope.removeItemButton()->click();
        EXPECT_EQ(scope.scanItems().paths(), test.left);
        const QModelIndexList selected = scope.scanItemsTable()->selectionModel()->selectedRows();
        EXPECT_EQ(selected.isEmpty() ? -1 : selected.front().row(), test.selectedAfter);
    }
}

TEST_F(WindowControllerTest, ThePopoverMovesWithItsParentAndMasksItselfWithoutACompositor) {
    QWidget parent;
    parent.setGeometry(100, 100, 400, 300);
    parent.show();
    // Built here and not with open(), which passes no parent. Being declared after `parent`, the
    // controller is destroyed before it.
    KVQScanSettingsWindowController controller(manager_->scanForIdentifier("NIGHTLY"),
                                               manager_->scanNames(), &parent, *manager_,
                                               adminOptions(true));
    controller.positionWindowRelativeToViewFrame(QRect(110, 150, 380, 120));
    controller.window()->show();
    // Lets pending move and show events be handled, so that the positions read next are settled
    // ones.
    QApplication::processEvents();
    const QPoint before = controller.window()->pos();
    const QPoint parentBefore = parent.pos();
    parent.move(parent.pos() + QPoint(60, 30));
    QApplication::processEvents();
    // Confirms that the parent really moved by (60, 30) before the pop-over is held to the same
    // offset.
    EXPECT_EQ(parent.pos() - parentBefore, QPoint(60, 30));
    EXPECT_EQ(controller.window()->pos(), before + QPoint(60, 30));
    EXPECT_FALSE(displayHasCompositor()) << "the offscreen platform composites nothing";
    EXPECT_TRUE(controller.window()->isMasked());
    // toAlignedRect() rounds the path's bounds outwards to whole pixels, which makes them
    // comparable with the mask's integer rectangle.
    EXPECT_EQ(controller.window()->mask().boundingRect(),
              controller.window()->backgroundPath().boundingRect().toAlignedRect());
}

} // namespace
} // namespace tavrel::app
