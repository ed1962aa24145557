// The schedule editor: day toggles, the times' limit, the clock's opacity, the views a
// non-administrator sees, and the schedule switched off with the last scan item.
#include "app/scansettings/scan_settings_window_controller.h"
#include "app/scansettings/tests/settings_test_support.h"

#include <QApplication>

namespace tavrel::app {
namespace {

using testing::adminOptions;
using testing::SettingsTest;

// Tests the schedule editor by clicking its real controls and reading back both the scan's
// schedule and the controls' state. The fixture's open() builds an EditedScan, a parent widget and
// a controller on top of them, and may be called again to start over with another scan. Later
// tests use the whole settings controller instead, to see how the schedule depends on the scan
// items and on the user's rights. Scans come from the shared define(), which also saves them to
// disk.
class ScheduleTabTest : public SettingsTest {
  protected:
    void open(const ScanPtr& scan, bool admin) {
        // The controller holds on to the view and the edited scan, so it is released first, and
        // both are replaced before a new one is built.
        controller_.reset();
        view_.reset();
        edited_ = std::make_unique<EditedScan>(scan);
        view_ = std::make_unique<QWidget>();
        controller_ = std::make_unique<QDMScheduleController>(*edited_, view_.get(), admin);
    }
    void TearDown() override {
        controller_.reset();
        view_.reset();
        edited_.reset();
        // The base class restores the dialog service, so the controller and its widgets are taken
        // down before that.
        SettingsTest::TearDown();
    }
    std::unique_ptr<EditedScan> edited_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<QDMScheduleController> controller_;
};

TEST_F(ScheduleTabTest, DayTogglesSundayFirstShowTheirState) {
    const ScanPtr scan = define("DAYS", "Days", 4);
    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    open(scan, true);
    EXPECT_EQ(controller_->dayButton(1)->property("imageName"), QStringLiteral("ico_check"));
    EXPECT_EQ(controller_->dayButton(0)->property("imageName"), QStringLiteral("ico_placeholder"));
    // Each click flips one day: Sunday, at index 0, goes on and Monday, at index 1, goes off,
    // leaving Sunday alone in the stored list.
    controller_->dayButton(0)->click();
    controller_->dayButton(1)->click();
    EXPECT_EQ(scan->schedule().days, (std::vector<std::string>{"Sunday"}));
    EXPECT_EQ(controller_->dayButton(0)->property("imageName"), QStringLiteral("ico_check"));
    EXPECT_EQ(controller_->dayButton(1)->property("imageName"), QStringLiteral("ico_placeholder"));
}

TEST_F(ScheduleTabTest, TheAddControlStopsAtTwentyFourTimes) {
    const ScanPtr scan = define("MANY", "Many", 4);
    scan->setSchedule({true, {"Monday"}, {}});
    open(scan, true);
    // Starting from no times, 23 clicks leave room for exactly one more. The 24th is made
    // separately, so that the state just below the limit and the state at it are both checked.
    for (int time = 0; time < 23; ++time) {
        ASSERT_TRUE(controller_->addTimeButton()->isEnabled()) << time;
        controller_->addTimeButton()->click();
    }
    EXPECT_TRUE(controller_->canAddTime());
    controller_->addTimeButton()->click();
    EXPECT_FALSE(controller_->canAddTime());
    EXPECT_FALSE(controller_->addTimeButton()->isEnabled());
    EXPECT_EQ(scan->schedule().times.size(), 24u);
    EXPECT_TRUE(controller_->removeTimeButton()->isEnabled()) << "the last added is selected";
    // Removing the selected time brings the count to 23, and the add control must come back
    // without the tab being reopened.
    controller_->removeTimeButton()->click();
    EXPECT_TRUE(controller_->addTimeButton()->isEnabled());
}

TEST_F(ScheduleTabTest, TheClockIsOpaqueOnlyWhileItsTimeCanBeEdited) {
    struct Case {
        const char* what;
        bool admin;
        std::uint32_t group;
        bool enabled;
        bool running;
        bool selected;
        double opacity;
    };
    // The first case meets every condition. Each later one changes a single field of it, so a
    // wrong opacity points at the condition that was missed.
    const Case cases[] = {
        {"an administrator's enabled schedule, a time selected", true, 4, true, false, true, 1.0},
        {"no time selected", true, 4, true, false, false, 0.25},
        {"a non-administrator", false, 4, true, false, true, 0.25},
        {"a switched-off schedule", true, 4, false, false, true, 0.25},
        {"a schedule that cannot be edited (system scan)", true, 2, true, false, true, 0.25},
        {"a running scan", true, 4, true, true, true, 0.25},
    };
    for (const Case& test : cases) {
        const ScanPtr scan = define("CLOCK", "Clock", test.group);
        scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
        open(scan, test.admin);
        if (test.selected) {
            controller_->selectTimeRow(0);
        }
        if (!test.enabled) {
            // The schedule starts enabled and is switched off through the control after the row is
            // selected, so the clock has to fade on a change and not only when the tab opens.
            controller_->enabledSwitch()->click();
            EXPECT_FALSE(scan->schedule().isEnabled()) << test.what;
        }
        if (test.running) {
            // Set after the controller exists, so the editor must notice a scan that starts
            // running while it is open.
            setRunning(scan, true);
        }
        EXPECT_EQ(controller_->alphaBoxOpacity(), test.opacity) << test.what;
        // The selection is left out on purpose: with no time selected the editor is still usable,
        // although the clock is faded to 0.25.
        EXPECT_EQ(controller_->isScheduleUIEnabled(),
                  test.admin && test.group == 4 && test.enabled && !test.running)
            << test.what;
        setRunning(scan, false);
    }
}

TEST_F(SettingsTest, RemovingTheLastScanItemSwitchesTheScheduleOff) {
    const ScanPtr scan = define("LAST", "Last", 4, {"/only"});
    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    KVQScanManager manager(environment());
    // define() has written the scan to disk, and this reads it into the manager. The test goes on
    // with the manager's object, so the schedule is set on that one too.
    manager.reloadUserScans();
    const ScanPtr loaded = manager.scanForIdentifier("LAST");
    ASSERT_TRUE(loaded);
    loaded->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    KVQScanSettingsWindowController controller(loaded, manager.scanNames(), nullptr, manager,
                                               adminOptions(true));
    controller.scopeController().scanItemsTable()->selectRow(0);
    // This empties the scope. Without items, and without the choice of all local volumes, the
    // scope is invalid, so the schedule is switched off and the message appears.
    controller.scopeController().removeItemButton()->click();
    EXPECT_FALSE(loaded->schedule().isEnabled());
    EXPECT_EQ(controller.invalidSettingTextField()->text(),
              QStringLiteral("At least one scan item is required to run this scan."));
}

TEST_F(SettingsTest, ANonAdministratorSeesTheScheduleInsteadOfTheEditor) {
    struct Case {
        bool admin;
        bool enabled;
        const char* view;
    };
    // For an administrator the enabled flag makes no difference, since the editor is needed to
    // switch a schedule on. For other users it selects between the two read-only views.
    const Case cases[] = {{true, true, "editor"},
                          {true, false, "editor"},
                          {false, true, "active"},
                          {false, false, "inactive"}};
    KVQScanManager manager(environment());
    for (const Case& test : cases) {
        const ScanPtr scan = define("VIEWS", "Views", 4);
        scan->setSchedule({test.enabled, {"Monday"}, pl::Array{pl::Value("10:00")}});
        KVQScanSettingsWindowController controller(scan, {}, nullptr, manager,
                                                   adminOptions(test.admin));
        QWidget* shown = controller.viewOfTab(QString::fromLatin1(kScheduleTabIdentifier));
        QWidget* expected = std::string(test.view) == "editor" ? controller.scheduleEditorView()
                            : std::string(test.view) == "active"
                                ? controller.activeScheduleView()
                                : controller.inactiveScheduleView();
        EXPECT_EQ(shown, expected) << test.admin << " " << test.enabled;
        EXPECT_EQ(controller.scheduleController().isAdminUser(), test.admin);
    }
}

} // namespace
} // namespace tavrel::app
