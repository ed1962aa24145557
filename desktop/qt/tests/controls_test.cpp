#include "desktop/common/tests/scripted_backend.h"
#include "desktop/qt/controls.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/stall_watch.h"
#include "platform/testsupport/eventually.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::app {
namespace {

constexpr int kPatience = 30000; // ms; passing tests never come near it

// A table of three rows whose data source removes the selected rows when asked.
struct PoofableTable {
    PoofableTable() {
        for (const char* text : {"one", "two", "three"}) {
            model.appendRow(new QStandardItem(text));
        }
        table.setModel(&model);
        table.setRemoveObjectsDraggedFromTableView([this] {
            const QModelIndexList rows = table.selectionModel()->selectedRows();
            for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
                model.removeRow(row->row());
            }
        });
        table.selectRow(1);
    }
    QStandardItemModel model;
    QDMPoofableTableView table;
};

TEST(PoofableTableView, ADropOnNoTargetRemovesTheRowsAndPoofs) {
    PoofableTable fixture;
    fixture.table.draggedRowsEndedAt(QPoint(200, 200), Qt::IgnoreAction);
    EXPECT_EQ(fixture.model.rowCount(), 2);
    EXPECT_EQ(fixture.model.item(1)->text(), "three");
    ASSERT_NE(fixture.table.poof(), nullptr);
    EXPECT_EQ(fixture.table.poof()->geometry(), QRect(184, 184, 32, 32));
    // The poof fades and goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.table.poof() == nullptr; }, kPatience));
}

TEST(PoofableTableView, AnAcceptedDropKeepsTheRows) {
    for (const Qt::DropAction action : {Qt::CopyAction, Qt::MoveAction, Qt::LinkAction}) {
        PoofableTable fixture;
        fixture.table.draggedRowsEndedAt(QPoint(10, 10), action);
        EXPECT_EQ(fixture.model.rowCount(), 3) << action;
        EXPECT_EQ(fixture.table.poof(), nullptr) << action;
    }
}

// A real drag of row 1 by the mouse, through Qt's own drag loop, released far off any window.
void dragRowOneAndReleaseOnNothing(PoofableTable& fixture) {
    fixture.table.setDragEnabled(true);
    fixture.table.resize(200, 150);
    fixture.table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixture.table));
    QWidget* viewport = fixture.table.viewport();
    const QPoint start = fixture.table.visualRect(fixture.model.index(1, 0)).center();
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    // The drag loop runs inside the move that starts it; the release ends it from a timer.
    QTimer::singleShot(0, [] {
        QWindow* any = QGuiApplication::topLevelWindows().value(0);
        QTest::mouseRelease(any, Qt::LeftButton, {}, QPoint(-5000, -5000));
    });
    QTest::mouseMove(viewport, start + QPoint(0, 10));
    QTest::mouseMove(viewport, start + QPoint(0, 40));
}

TEST(PoofableTableView, ARealDragByTheMouseDroppedOnNothingRemovesTheRow) {
    PoofableTable fixture;
    dragRowOneAndReleaseOnNothing(fixture);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.model.rowCount() == 2; }, kPatience));
    EXPECT_EQ(fixture.model.item(1)->text(), "three");
}

// The cell drawn with a progress value differs from the same cell without one exactly inside
// the indicator's place: 20 points in from the cell's right edge, at the cell's top.
TEST(ContinuousProgressDelegate, TheIndicatorSitsTwentyPointsInFromTheRightEdge) {
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem(QStringLiteral("Delete")));
    QTableView table;
    ContinuousProgressDelegate delegate;
    table.setItemDelegate(&delegate);
    table.setModel(&model);
    table.setShowGrid(false);
    table.setColumnWidth(0, 200);
    table.setRowHeight(0, 30);
    table.resize(320, 120);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    const QImage without = table.viewport()->grab().toImage();
    model.item(0, 0)->setData(60, ContinuousProgressDelegate::kProgressRole);
    const QImage with = table.viewport()->grab().toImage();
    const QRect cell = table.visualRect(model.index(0, 0));
    const QRect indicator = ContinuousProgressDelegate::indicatorRect(cell);
    EXPECT_EQ(indicator.topLeft(), QPoint(cell.right() + 1 - 20, cell.top()));

    QRect changed;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != without.pixel(x, y)) {
                changed |= QRect(x, y, 1, 1);
            }
        }
    }
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_TRUE(indicator.contains(changed))
        << changed.x() << "," << changed.y() << " " << changed.width() << "x" << changed.height();
}

// A window: a line edit at the top, the disclosable view (two controls, 80 high), a button at the
// bottom.
struct DisclosureWindow {
    DisclosureWindow() {
        auto* layout = new QVBoxLayout(&window);
        layout->setSpacing(0);
        layout->setContentsMargins(0, 0, 0, 0);
        above = new QLineEdit(&window);
        above->setFixedHeight(24);
        view = new DisclosableView(&window);
        auto* inner = new QVBoxLayout(view);
        inner->setContentsMargins(0, 0, 0, 0);
        inside = new QLineEdit(view);
        inner->addWidget(inside);
        inner->addWidget(new QPushButton("Inner", view));
        view->setFixedHeight(80);
        below = new QPushButton("Below", &window);
        below->setFixedHeight(24);
        layout->addWidget(above);
        layout->addWidget(view);
        layout->addWidget(below);
        window.resize(300, 128);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        view->setMinimumHeight(0);
        view->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    int topGap() const { return above->geometry().top(); }
    int bottomGap() const { return window.height() - below->geometry().bottom(); }
    void settle() {
        window.layout()->activate();
        QApplication::processEvents();
    }

    QWidget window;
    QLineEdit* above;
    DisclosableView* view;
    QLineEdit* inside;
    QPushButton* below;
};

TEST(DisclosableView, HidingTakesTheWindowDownByItsHeightAndShowingBack) {
    DisclosureWindow fixture;
    const int fullWindow = fixture.window.height();
    const int top = fixture.topGap();
    const int bottom = fixture.bottomGap();
    ASSERT_EQ(fixture.view->originalHeight(), 80);

    fixture.view->hide();
    fixture.settle();
    EXPECT_FALSE(fixture.view->isShown());
    EXPECT_EQ(fixture.window.height(), fullWindow - 80);
    EXPECT_EQ(fixture.topGap(), top);
    EXPECT_EQ(fixture.bottomGap(), bottom);
    fixture.view->hide(); // again: nothing
    fixture.settle();
    EXPECT_EQ(fixture.window.height(), fullWindow - 80);

    fixture.view->toggleDisclosure();
    fixture.settle();
    EXPECT_TRUE(fixture.view->isShown());
    EXPECT_EQ(fixture.window.height(), fullWindow);
    EXPECT_EQ(fixture.view->height(), 80);
    EXPECT_EQ(fixture.topGap(), top);
    EXPECT_EQ(fixture.bottomGap(), bottom);
    // A window without a maximum height keeps none.
    EXPECT_EQ(fixture.window.maximumHeight(), QWIDGETSIZE_MAX);
}

TEST(DisclosableView, AHiddenHeightStaysAndTheMaximumMovesOnlyWhenSet) {
    DisclosureWindow fixture;
    fixture.window.setMaximumHeight(400);
    const int fullWindow = fixture.window.height();
    fixture.view->setHiddenHeight(10);
    fixture.view->setIsShown(false);
    fixture.settle();
    EXPECT_EQ(fixture.view->height(), 10);
    EXPECT_EQ(fixture.window.height(), fullWindow - 70);
    EXPECT_EQ(fixture.window.maximumHeight(), 330);
    fixture.view->setIsShown(true);
    fixture.settle();
    EXPECT_EQ(fixture.window.height(), fullWindow);
    EXPECT_EQ(fixture.window.maximumHeight(), 400);
}

TEST(DisclosableView, TabSkipsTheHiddenControlsAndReachesThemAgainWhenShown) {
    DisclosureWindow fixture;
    QApplication::setActiveWindow(&fixture.window);
    fixture.view->hide();
    fixture.settle();
    fixture.above->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.above->hasFocus(); }, kPatience));
    QTest::keyClick(fixture.above, Qt::Key_Tab);
    EXPECT_TRUE(fixture.below->hasFocus());

    fixture.view->show();
    fixture.settle();
    fixture.above->setFocus();
    QTest::keyClick(fixture.above, Qt::Key_Tab);
    EXPECT_TRUE(fixture.inside->hasFocus());
}

TEST(ContextMenu, PopsUpACopyAtTheMouseAndLeavesTheCallersMenu) {
    QWidget view;
    view.resize(200, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QMenu menu;
    QAction* scan = menu.addAction("Scan");
    menu.addAction("Remove");
    bool scanned = false;
    QObject::connect(scan, &QAction::triggered, [&scanned] { scanned = true; });
    // Choose the first item once the copy is up.
    QTimer::singleShot(0, [] {
        QWidget* popup = QApplication::activePopupWidget();
        ASSERT_NE(popup, nullptr);
        QTest::keyClick(popup, Qt::Key_Down);
        QTest::keyClick(popup, Qt::Key_Return);
    });
    QAction* chosen = popUpContextMenu(menu, &view, QPoint(40, 60));
    EXPECT_EQ(chosen, scan);
    EXPECT_TRUE(scanned);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions().front()->text(), "Scan");
}

} // namespace
} // namespace tavrel::app

namespace tavrel::app {
namespace {

// Grants without interaction as set; an interactive ask is granted.
class SettableBackend : public security::AuthorizationBackend {
  public:
    explicit SettableBackend(bool held) : held_(held) {}
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction interaction) override {
        return held_ || interaction == security::Interaction::Allowed
                   ? security::AuthorizationStatus::Success
                   : security::AuthorizationStatus::Denied;
    }

  private:
    std::atomic<bool> held_;
};

TEST(AuthorizationView, ShowsTheLocksStateAndAClickUnlocksAndLocks) {
    RunLoop loop;
    std::string events;
    AuthorizationView view(loop, std::make_shared<SettableBackend>(false), "com.tavrel.preferences",
                           {[&events] { events += "A"; }, [&events] { events += "D"; }});
    view.show();
    view.updateStatus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.empty(); }, kPatience));
    EXPECT_EQ(events, "D");
    EXPECT_EQ(view.text(), "Click the lock to make changes.");
    QTest::mouseClick(&view, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isAuthorized(); }, kPatience));
    EXPECT_EQ(events, "DA");
    EXPECT_EQ(view.text(), "Click the lock to prevent further changes.");
    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_FALSE(view.isAuthorized());
    EXPECT_EQ(events, "DAD");
}

// A non-administrator's click under the built-in rules is refused: the lock says why, where
// before nothing answered the click. A granted click tells nothing.
TEST(AuthorizationView, ARefusedClickTellsTheUserTheyAreNoAdministrator) {
    DialogService* const previous =
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>()).release();
    auto& dialogs = static_cast<testing::ScriptedDialogs&>(DialogService::shared());
    for (const bool administrator : {false, true}) {
        SCOPED_TRACE(administrator);
        RunLoop loop;
        auto backend = std::make_shared<testing::ScriptedBackend>();
        backend->setQuietAnswer(security::AuthorizationStatus::Denied);
        int refusals = 0;
        AuthorizationView view(loop, backend, "com.tavrel.preferences",
                               {{}, {}, [&refusals] { ++refusals; }});
        view.updateStatus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.hasReported(); }, kPatience));
        const std::size_t before = dialogs.shown().size();
        backend->holdInteractive(administrator ? security::AuthorizationStatus::Success
                                               : security::AuthorizationStatus::Denied);
        backend->release();
        view.click();
        if (administrator) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view.isAuthorized(); }, kPatience));
            EXPECT_EQ(dialogs.shown().size(), before);
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return refusals == 1; }, kPatience));
        ASSERT_EQ(dialogs.shown().size(), before + 1);
        EXPECT_EQ(dialogs.shown().back().title, "You are not an administrator");
        EXPECT_FALSE(view.isAuthorized());
    }
    DialogService::setShared(std::unique_ptr<DialogService>(previous));
}

// While the user's dialog is open the GUI thread keeps turning: a watchdog timer on it finds no
// wait of seconds from the click to the unlocked lock. The dialog closes once the
// watchdog has ticked a while with it open, or after a few seconds when the thread is stuck (so a
// blocked thread fails here instead of hanging).
TEST(AuthorizationView, TheGuiThreadKeepsTurningWhileTheDialogIsOpen) {
    using namespace std::chrono_literals;
    RunLoop loop;
    auto backend = std::make_shared<testing::ScriptedBackend>();
    AuthorizationView view(loop, backend, "com.tavrel.preferences", {});
    view.show();
    view.updateStatus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->asked() == 1; }, kPatience));
    QTest::qWait(0); // the first status reaches the view

    backend->holdInteractive(security::AuthorizationStatus::Success);
    testing::StallWatch watch;
    watch.start();
    std::thread dialog([&] {
        if (!backend->waitForInteractiveAsk()) {
            return;
        }
        const int opened = watch.ticks();
        // Open while the GUI thread ticks 40 times; a stuck thread is let go after 5 s, so the
        // test fails on the wait instead of hanging.
        static_cast<void>(
            tavrel::testing::eventually([&] { return watch.ticks() >= opened + 40; }, 5s));
        backend->release();
    });
    QTest::mouseClick(&view, Qt::LeftButton);
    const bool unlocked = QTest::qWaitFor([&] { return view.isAuthorized(); }, kPatience);
    watch.stop();
    backend->release();
    dialog.join();
    EXPECT_TRUE(unlocked);
    EXPECT_LT(watch.longestWait(), 2s);
    EXPECT_EQ(backend->interactive(), 1);
}

} // namespace
} // namespace tavrel::app
