// The scan list: its selection and key rules as a table, then the list view with real panels
// (QTest), the scan server played by the test.
#include "app/scans/scan_list_view.h"
#include "app/scans/tests/scan_test_environment.h"
#include "clients/scanserver/tests/test_scan_server.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using Indexes = std::set<std::size_t>;
using None = std::nullopt_t;

// One row of the table: the state to set up, one operation on it, and the state and outcome
// expected afterwards.
struct SelectionCase {
    const char* what;
    Indexes before;
    // May lie outside `before`: one case has anchor 2 with only 0 and 4 selected.
    std::optional<std::size_t> anchorBefore;
    std::function<SelectionOutcome(ScanListSelection&)> operation;
    Indexes after;
    std::optional<std::size_t> anchorAfter;
    // Expected even where the selection stays the same, as for an index out of range or an arrow
    // at either end. In the table only the right click expects false.
    bool notify;
    // Set for arrows that move or extend the selection, or stay at an end; unset for mouse
    // operations and for arrows that shrink the selection.
    std::optional<std::size_t> scrollTo;
};

TEST(ScanListSelectionTest, SelectionAndKeyRules) {
    using M = SelectionModifier;
    // The returned lambda runs only when its case is reached, long after this call has ended, so
    // it must hold copies of the index and modifier.
    const auto click = [](std::size_t index, M modifier) {
        return [=](ScanListSelection& selection) { return selection.click(index, modifier); };
    };
    const auto arrow = [](ArrowKey key, M modifier) {
        return [=](ScanListSelection& selection) { return selection.arrow(key, modifier); };
    };
    // Shift works from the anchor, which stays put. Shift-Up with 3 selected and anchor 3 extends
    // to {2, 3} and scrolls to 2; with {1, 2, 3} and anchor 1 it drops 3 instead and scrolls
    // nowhere.
    const std::optional<std::size_t> unset;
    // Five panels, 0 to 4.
    const SelectionCase cases[] = {
        {"select all",
         {1},
         1,
         [](auto& s) { return s.selectAll(); },
         {0, 1, 2, 3, 4},
         unset,
         true,
         unset},
        {"deselect all",
         {1, 2},
         1,
         [](auto& s) { return s.deselectAll(); },
         {},
         unset,
         true,
         unset},
        {"select index adds",
         {1},
         1,
         [](auto& s) { return s.selectIndex(3); },
         {1, 3},
         unset,
         true,
         unset},
        {"select index out of range",
         {1},
         1,
         [](auto& s) { return s.selectIndex(9); },
         {1},
         unset,
         true,
         unset},
        {"click selects alone", {1, 2}, unset, click(3, M::None), {3}, 3, true, unset},
        {"command-click adds", {1}, unset, click(3, M::Command), {1, 3}, 3, true, unset},
        {"command-click removes", {1, 3}, unset, click(3, M::Command), {1}, 3, true, unset},
        {"shift-click from the anchor", {1}, 1, click(3, M::Shift), {1, 2, 3}, 1, true, unset},
        {"shift-click upwards", {3}, 3, click(1, M::Shift), {1, 2, 3}, 3, true, unset},
        {"shift-click keeps the earlier selection",
         {0, 4},
         2,
         click(3, M::Shift),
         {0, 2, 3, 4},
         2,
         true,
         unset},
        {"shift-click without anchor starts at 0",
         {},
         unset,
         click(2, M::Shift),
         {0, 1, 2},
         0,
         true,
         unset},
        {"right click selects alone, silently",
         {1, 2},
         1,
         [](auto& s) { return s.rightClick(4); },
         {4},
         1,
         false,
         unset},
        {"down, command", {1}, 1, arrow(ArrowKey::Down, M::Command), {4}, 4, true, 4},
        {"down, shift, none selected", {}, unset, arrow(ArrowKey::Down, M::Shift), {0}, 0, true, 0},
        {"down, shift, extends", {1}, 1, arrow(ArrowKey::Down, M::Shift), {1, 2}, 1, true, 2},
        {"down, shift, anchor below shrinks from the top",
         {1, 2, 3},
         3,
         arrow(ArrowKey::Down, M::Shift),
         {2, 3},
         3,
         true,
         unset},
        {"down, shift, stops at the last",
         {4},
         4,
         arrow(ArrowKey::Down, M::Shift),
         {4},
         4,
         true,
         4},
        {"down, none selected", {}, unset, arrow(ArrowKey::Down, M::None), {0}, 0, true, 0},
        {"down moves", {1, 2}, 1, arrow(ArrowKey::Down, M::None), {3}, 3, true, 3},
        {"down at the end stays", {4}, 4, arrow(ArrowKey::Down, M::None), {4}, 4, true, 4},
        {"up, command", {3}, 3, arrow(ArrowKey::Up, M::Command), {0}, 0, true, 0},
        {"up, shift, none selected", {}, unset, arrow(ArrowKey::Up, M::Shift), {4}, 4, true, 4},
        {"up, shift, extends", {3}, 3, arrow(ArrowKey::Up, M::Shift), {2, 3}, 3, true, 2},
        {"up, shift, anchor above shrinks from the bottom",
         {1, 2, 3},
         1,
         arrow(ArrowKey::Up, M::Shift),
         {1, 2},
         1,
         true,
         unset},
        {"up, shift, unset anchor counts as 0",
         {2, 3},
         unset,
         arrow(ArrowKey::Up, M::Shift),
         {2},
         0,
         true,
         unset},
        {"up, none selected", {}, unset, arrow(ArrowKey::Up, M::None), {4}, 4, true, 4},
        {"up moves", {2, 3}, 2, arrow(ArrowKey::Up, M::None), {1}, 1, true, 1},
        {"up at the top stays", {0}, 0, arrow(ArrowKey::Up, M::None), {0}, 0, true, 0},
    };
    for (const SelectionCase& test : cases) {
        // A fresh selection for each case, so no anchor or selection carries over from the one
        // before.
        ScanListSelection selection(5);
        // Set up: the selection, then the anchor by a command-click that keeps the selection.
        for (const std::size_t index : test.before) {
            // Comes before the anchor clicks, because selectIndex leaves the anchor unset.
            selection.selectIndex(index);
        }
        if (test.anchorBefore) {
            // Two toggles cancel out but leave the anchor behind. With {0, 4} and anchor 2, the
            // first click gives {0, 2, 4} and the second {0, 4} again.
            selection.click(*test.anchorBefore, M::Command);
            selection.click(*test.anchorBefore, M::Command);
        }
        // Guards the set-up itself: if it went wrong, the comparisons below would say nothing
        // about the operation.
        ASSERT_EQ(selection.selected(), test.before) << test.what;
        const SelectionOutcome outcome = test.operation(selection);
        EXPECT_EQ(selection.selected(), test.after) << test.what;
        EXPECT_EQ(selection.anchor(), test.anchorAfter) << test.what;
        EXPECT_EQ(outcome.notify, test.notify) << test.what;
        EXPECT_EQ(outcome.scrollTo, test.scrollTo) << test.what;
    }
    // With no panels there is no index to move to, so an arrow must not report a change.
    ScanListSelection empty(0);
    EXPECT_FALSE(empty.arrow(ArrowKey::Down, M::None).notify) << "arrows need a panel";
}

// Gives each test a list in a shown scroll area, with its own root, run loop and manager, and
// counts the selection notifications. Members are destroyed in reverse order, so the scroll area
// deletes the list while the manager and the alert it was given still exist.
class ScanListViewTest : public ::testing::Test, public ScanTestEnvironment {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        // The path is a static setting, so it applies to each connection made during the test and
        // has to be put back in TearDown.
        scanclient::IPCConnection::setSocketPath(scanclient::testing::kSocketName);
        // With panels 120 pixels high, only two fit whole in this height; the wheel test relies on
        // eight of them overflowing it.
        scrollArea_.resize(400, 300);
        scrollArea_.show();
        // A widget has the keyboard focus only in the active window, and the tests assert
        // hasFocus().
        QApplication::setActiveWindow(&scrollArea_);
        list_ = new KVQScanListView(manager_, alert_, &scrollArea_);
        selectionObserver_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
            std::string(kKVQScanListViewSelectionChangedNotification), list_,
            [this](const notify::LocalNotification&) { ++selectionChanges_; });
    }
    // Runs even when an assertion in SetUp failed, so the socket path is restored in that case
    // too.
    void TearDown() override {
        scanclient::IPCConnection::setSocketPath("/var/run/com.tavrel.kvq.scan");
    }

    // Group 4 is a user scan. The tests pass 2 for a system scan and 1 for the default scan.
    ScanPtr scanNamed(const std::string& name, std::uint32_t group = 4) {
        auto scan = ClientScan::create();
        scan->setName(name);
        scan->setGroup(group);
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled("/data", true), 0);
        return scan;
    }
    // Reads the names in panel order, so comparing the result checks the sorting as well as which
    // scans got a panel.
    std::vector<std::string> panelNames() const {
        std::vector<std::string> names;
        for (std::size_t index = 0; index < list_->panelCount(); ++index) {
            names.push_back(list_->scanAtIndex(index)->name());
        }
        return names;
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    // environment() comes from the base class, which is constructed before the members, so it can
    // be used here. The alert needs the manager and is therefore declared after it.
    KVQScanManager manager_{environment()};
    QDMScanDestructiveAlert alert_{manager_};
    QScrollArea scrollArea_;
    KVQScanListView* list_ = nullptr; // owned by the scroll area
    int selectionChanges_ = 0;
    notify::LocalNotificationCenter::Registration selectionObserver_;
};

// Four scans go in and three panels come out, as the default scan is left out. The system scan
// "zeta" stands after the user's scans. The steps that follow build on each other's selection, so
// their order matters.
TEST_F(ScanListViewTest, PanelsAreSortedAndClicksSelect) {
    list_->addPanelsForScans({scanNamed("zeta", 2), scanNamed("beta"),
                              scanNamed(scankit::QDMScan::defaultScanName(), 1),
                              scanNamed("Alpha")});
    EXPECT_EQ(panelNames(), (std::vector<std::string>{"Alpha", "beta", "zeta"}))
        << "the default scan has its own view";
    scrollArea_.show();
    list_->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scrollArea_));
    ASSERT_TRUE(list_->hasFocus());
    // This click also sets the anchor to 1, from which the shift-click on panel 2 then extends to
    // {1, 2}.
    QTest::mouseClick(list_->panelAtIndex(1)->scanView(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(5, 5));
    EXPECT_EQ(list_->selectedIndexes(), (Indexes{1}));
    QTest::mouseClick(list_->panelAtIndex(2)->scanView(), Qt::LeftButton, Qt::ShiftModifier,
                      QPoint(5, 5));
    EXPECT_EQ(list_->selectedIndexes(), (Indexes{1, 2}));
    // One notification for each of the two clicks.
    EXPECT_EQ(selectionChanges_, 2);
    // A plain Up goes to the panel above the topmost selected one: from {1, 2} to 0.
    QTest::keyClick(list_, Qt::Key_Up);
    EXPECT_EQ(list_->selectedIndexes(), (Indexes{0}));
    QTest::keyClick(list_, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list_->selectedIndexes(), (Indexes{0, 1, 2}));
    // A click below the last panel deselects all.
    scrollArea_.resize(400, 600);
    list_->adjustFrameSize();
    // Three panels need about 360 of the 600 pixels, so the list must reach past them. Without
    // that free strip the click below would miss the empty area and prove nothing.
    ASSERT_GT(list_->height(), list_->requiredHeight());
    QTest::mouseClick(list_, Qt::LeftButton, Qt::NoModifier,
                      QPoint(5, list_->requiredHeight() + 10));
    EXPECT_TRUE(list_->selectedIndexes().empty());
}

// Return acts on exactly one selected panel. The test first presses it with two selected, where
// nothing may start, then with one.
TEST_F(ScanListViewTest, ReturnStartsTheOneSelectedScan) {
    scanclient::testing::TestServer server(loop_);
    canRunAsRoot_ = false;
    auto scan = scanNamed("Only");
    list_->addPanelForScan(scan);
    list_->addPanelForScan(scanNamed("Other"));
    scrollArea_.show();
    list_->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scrollArea_));
    ASSERT_TRUE(list_->hasFocus());
    list_->selectAllItems();
    QTest::keyClick(list_, Qt::Key_Return);
    EXPECT_FALSE(scan->isRunning()) << "two selected: a beep";
    list_->deselectAllItems();
    // Panels are sorted by name, so "Only" is at index 0, before "Other".
    list_->selectItemAtIndex(0);
    QTest::keyClick(list_, Qt::Key_Return);
    // The scan counts as running at once, while the message reaches the server only when the loop
    // runs. That is why the next check waits for it.
    EXPECT_TRUE(scan->isRunning());
    EXPECT_TRUE(loop_.runUntil([&] { return server.of("ScanStart").size() == 1; }, 30s));
}

// Covers two separate rules: whether the server hears of a removal depends on the scan's state,
// and whether a selection change is announced depends on the panel having been selected.
TEST_F(ScanListViewTest, RemovingTellsTheServerOnlyForIdleScansAndNotifiesOnlyForSelected) {
    scanclient::testing::TestServer server(loop_);
    auto idle = scanNamed("Idle");
    auto running = scanNamed("Running");
    auto third = scanNamed("Third");
    for (const auto& scan : {idle, running, third}) {
        scan->connect();
        list_->addPanelForScan(scan);
    }
    // All three connections must be up before anything is removed, since the test later counts
    // which of them end.
    ASSERT_TRUE(loop_.runUntil([&] { return server.of("ScanConnect").size() == 3; }, 30s));
    // State 2 marks the scan as running on the client's side alone; no start is sent to the
    // server.
    running->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{2});
    // Looked up by identifier, so the test does not depend on where sorting puts the panel.
    list_->selectItemAtIndex(*list_->indexOfPanelWithScanIdentifier(third->identifier()));
    // Selecting the third panel may itself have been counted, so counting starts again here.
    selectionChanges_ = 0;

    list_->removePanelForScanWithIdentifier(idle->identifier());
    list_->removePanelForScanWithIdentifier(running->identifier());
    // An identifier without a panel must change nothing and announce nothing.
    list_->removePanelForScanWithIdentifier("NO-SUCH-SCAN");
    // The third panel moves from index 2 to 0 as the two above it go, and this shift must not
    // count as a selection change.
    EXPECT_EQ(selectionChanges_, 0) << "neither removed panel was selected";
    list_->removePanelForScanWithIdentifier(third->identifier());
    EXPECT_EQ(selectionChanges_, 1);
    // "ScanRemoved" is never delivered: the server's end closes the connection on it.
    ASSERT_TRUE(loop_.runUntil([&] { return server.ended.size() >= 2; }, 30s));
    // The wait above ends at two closed connections; this extra time lets a wrong third one, from
    // the running scan, show up.
    loop_.runFor(100ms);
    // Each scan has a connection of its own, so the two may end in either order.
    std::vector<std::string> ended = server.ended;
    std::vector<std::string> expected{idle->identifier(), third->identifier()};
    std::sort(ended.begin(), ended.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected) << "the idle scan and the third, never the running one";
    // The running scan lost its panel as well, although the server was not told.
    EXPECT_EQ(list_->panelCount(), 0u);
}

// Sends wheel events straight to the list and reads both scroll bars after each. Horizontal
// movement comes first, while both bars still stand at 0.
TEST_F(ScanListViewTest, WheelScrollsOnlyVerticallyAndNotWhileDisabled) {
    for (int index = 0; index < 8; ++index) {
        list_->addPanelForScan(scanNamed("Scan " + std::to_string(index)));
    }
    list_->setMinimumWidth(800); // wider than its view: a horizontal scroll bar exists
    scrollArea_.show();
    list_->adjustFrameSize();
    QScrollBar* vertical = scrollArea_.verticalScrollBar();
    QScrollBar* horizontal = scrollArea_.horizontalScrollBar();
    // Without room to scroll in both directions, the checks for an unchanged value would pass
    // whatever the list did.
    ASSERT_GT(vertical->maximum(), 0);
    ASSERT_GT(horizontal->maximum(), 0);
    const auto wheel = [&](QPoint angle) {
        // The angle is in eighths of a degree, so 120 is one 15-degree notch of a common mouse
        // wheel, and a negative y scrolls down. The pixel delta is left null, which leaves the
        // angle as the only movement given.
        QWheelEvent event(QPointF(10, 10), list_->mapToGlobal(QPointF(10, 10)), QPoint(), angle,
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent returns after the event is handled, so the scroll bars can be read right away.
        QApplication::sendEvent(list_, &event);
    };
    wheel(QPoint(-120, 0));
    EXPECT_EQ(horizontal->value(), 0) << "horizontal movement is dropped";
    EXPECT_EQ(vertical->value(), 0);
    wheel(QPoint(0, -120));
    const int scrolled = vertical->value();
    EXPECT_GT(scrolled, 0);
    list_->setListEnabled(false);
    // The same notch that scrolled the enabled list, so a value that stays put comes from the
    // disabled state.
    wheel(QPoint(0, -120));
    EXPECT_EQ(vertical->value(), scrolled) << "a disabled list ignores the wheel";
}

} // namespace
} // namespace tavrel::app
