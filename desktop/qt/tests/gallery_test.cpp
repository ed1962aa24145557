// The gallery of the shared controls, drawn on a real X server (Xvfb) and kept as PNG files for
// the documentation; each picture is checked to show something before it is kept.
#include "desktop/qt/artwork.h"
#include "desktop/qt/controls.h"
#include "desktop/testsupport/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

using testing::capture;
using testing::showsSomething;

// Denies quietly, grants when the user is asked.
struct GrantedWhenAsked : security::AuthorizationBackend {
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction interaction) override {
        // The right's name and the caller play no part in the answer. The count goes up before the
        // answer is chosen, so refused queries are counted too.
        ++asked;
        return interaction == security::Interaction::Allowed
                   ? security::AuthorizationStatus::Success
                   : security::AuthorizationStatus::Denied;
    }
    // Atomic, so that a waiting test can read it even while a check runs on another thread.
    std::atomic<int> asked = 0;
};

// Guards the other picture tests: if an empty window passed the check, they could keep pictures
// that show nothing.
TEST(Screenshots, ABlankWindowFailsTheCheck) {
    QWidget blank;
    blank.resize(200, 120);
    QString why;
    // The expected size is the window's own, so the refusal has to come from the missing content.
    EXPECT_FALSE(showsSomething(capture(blank), QSize(200, 120), &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(Screenshots, GalleryOfTheSharedControls) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Controls"));
    auto* layout = new QVBoxLayout(&window);

    layout->addWidget(new QLabel(QStringLiteral("Poofable table with progress cells")));
    QStandardItemModel model(0, 2);
    model.setHorizontalHeaderLabels({QStringLiteral("Threat"), QStringLiteral("Action")});
    // A progress of -1 marks a row with none. The first row becomes "Deleting" with 30 in the
    // progress role, the last becomes "Quarantined" with that role left unset, so both kinds of
    // cell are in the picture.
    const std::pair<const char*, int> rows[] = {
        {"Test-File/Standard", 30}, {"Trojan.Demo.Marker", 75}, {"Trojan.Demo.Marker", -1}};
    for (const auto& [name, progress] : rows) {
        auto* action = new QStandardItem(progress >= 0 ? QStringLiteral("Deleting")
                                                       : QStringLiteral("Quarantined"));
        if (progress >= 0) {
            action->setData(progress, ContinuousProgressDelegate::kProgressRole);
        }
        model.appendRow({new QStandardItem(QString::fromLatin1(name)), action});
    }
    QDMPoofableTableView table;
    // The view owns neither its model nor its delegate, so both are locals of the test. The model
    // is declared before the table and therefore outlives it.
    ContinuousProgressDelegate delegate;
    table.setItemDelegateForColumn(1, &delegate);
    table.setModel(&model);
    table.horizontalHeader()->setStretchLastSection(true);
    table.setColumnWidth(0, 200);
    table.setFixedHeight(130);
    // The layout makes the table a child of the window although it lives on the stack. This works
    // because locals are destroyed in reverse order: the table goes first and takes itself off the
    // window's list of children, so the window does not delete it.
    layout->addWidget(&table);

    layout->addWidget(new QLabel(QStringLiteral("Disclosable view, shown")));
    auto* shown = new DisclosableView;
    auto* shownLayout = new QVBoxLayout(shown);
    shownLayout->addWidget(new QLineEdit(QStringLiteral("/Users/Shared-1/")));
    shownLayout->addWidget(new QPushButton(QStringLiteral("Choose…")));
    layout->addWidget(shown);
    layout->addWidget(new QLabel(QStringLiteral("Disclosable view, hidden (below)")));
    auto* hidden = new DisclosableView;
    auto* hiddenLayout = new QVBoxLayout(hidden);
    hiddenLayout->addWidget(new QLineEdit(QStringLiteral("never shown")));
    layout->addWidget(hidden);
    layout->addWidget(new QPushButton(QStringLiteral("Close")));
    // The loop is declared before the two views that are given it, so it is destroyed after them.
    RunLoop loop;
    auto backend = std::make_shared<GrantedWhenAsked>();
    AuthorizationView locked(loop, backend, "com.tavrel.preferences", {});
    AuthorizationView unlocked(loop, backend, "com.tavrel.preferences", {});
    layout->addWidget(&locked);
    layout->addWidget(&unlocked);
    locked.updateStatus();
    unlocked.updateStatus();
    // Two queries are awaited before the click, so the click's own query cannot be the one that
    // ends this wait. qWaitFor handles events meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->asked >= 2; }, 30000));
    // Only this view is clicked. The backend grants a right only when interaction is allowed, so
    // the two views end in different states and the picture shows both.
    unlocked.click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return unlocked.isAuthorized(); }, 30000));
    window.resize(420, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    hidden->hide();
    // Hiding a child only posts a layout request. Activating the layout here closes the gap at
    // once, instead of leaving it to an event that may not be handled before the capture.
    window.layout()->activate();

    // Read after the layout is activated, because a changed minimum size can still resize the
    // window.
    const QSize expected = window.size();
    const QImage image = capture(window);
    QString why;
    ASSERT_TRUE(showsSomething(image, expected, &why)) << why.toStdString();
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/groundwork");
    // mkpath also succeeds when the folder is already there, so the test can be run again over
    // older pictures.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QStringLiteral("/controls.png")));
}

// What the screen shows inside `window`'s frame, menus and other top-level windows over it
// included.
QImage grabScreenOver(QWidget& window) {
    const QRect frame(window.mapToGlobal(QPoint(0, 0)), window.size());
    // Window 0 means the whole screen, which is how a menu lying over the window gets into the
    // picture. The offsets count from the screen's corner, so they match global coordinates on a
    // screen whose origin is (0, 0).
    return window.screen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .toImage();
}

void saveChecked(const QImage& image, QSize expected, const char* name) {
    QString why;
    // A failed ASSERT leaves only this helper, before anything is saved. The calling test is
    // marked as failed but carries on with its next line.
    ASSERT_TRUE(showsSomething(image, expected, &why)) << name << ": " << why.toStdString();
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/groundwork");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QLatin1Char('/') + QLatin1String(name)));
}

// The context menu popped up at the mouse over a table, and the poof where a dragged row was let
// go over nothing, as the screen shows them.
TEST(Screenshots, ContextMenuAtTheMouseAndThePoof) {
    QStandardItemModel model(0, 1);
    model.setHorizontalHeaderLabels({QStringLiteral("Threat")});
    for (const char* name : {"Test-File/Standard", "Trojan.Demo.Marker", "Trojan.Demo.Marker"}) {
        model.appendRow(new QStandardItem(QString::fromLatin1(name)));
    }
    QDMPoofableTableView table;
    table.setModel(&model);
    table.horizontalHeader()->setStretchLastSection(true);
    // Row 2 is the last of the three rows added above, so running this callback leaves the first
    // two in place.
    table.setRemoveObjectsDraggedFromTableView([&model] { model.removeRow(2); });
    table.move(40, 40);
    table.resize(360, 220);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

    QMenu menu;
    menu.addAction(QStringLiteral("Show in File Manager"));
    menu.addAction(QStringLiteral("Clean Up"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Remove from List"));
    QImage withMenu;
    // Armed before the menu opens, because the picture is used as soon as popUpContextMenu returns
    // and so must be taken while that call is still running. The screen is grabbed first and the
    // popup closed after, or the menu would be missing from the picture.
    QTimer::singleShot(300, [&] {
        withMenu = grabScreenOver(table);
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    });
    popUpContextMenu(menu, table.viewport(), QPoint(60, 50));
    saveChecked(withMenu, table.size(), "context-menu.png");

    // The point (200, 140) lies within the table's 360 by 220, so the place of the drop is inside
    // the area grabbed below. IgnoreAction says that no target took the rows.
    table.draggedRowsEndedAt(table.mapToGlobal(QPoint(200, 140)), Qt::IgnoreAction);
    ASSERT_NE(table.poof(), nullptr);
    QTest::qWait(40); // early in the fade, while the poof still shows
    saveChecked(grabScreenOver(table), table.size(), "poof.png");
}

// The whole artwork catalogue, each image at 48 points with its name under it.
TEST(Screenshots, ArtworkCatalogue) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Artwork"));
    auto* grid = new QGridLayout(&window);
    const QStringList names = artworkNames();
    constexpr int kColumns = 10;
    for (int at = 0; at < names.size(); ++at) {
        auto* cell = new QWidget;
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(2, 2, 2, 2);
        auto* image = new QLabel;
        image->setPixmap(artworkNamed(names[at]).pixmap(48, 48));
        image->setAlignment(Qt::AlignCenter);
        auto* name = new QLabel(names[at]);
        name->setAlignment(Qt::AlignCenter);
        QFont small = name->font();
        small.setPointSize(7);
        name->setFont(small);
        column->addWidget(image);
        column->addWidget(name);
        // Fills the grid row by row: with ten columns, the image at index 23 lands in row 2,
        // column 3.
        grid->addWidget(cell, at / kColumns, at % kColumns);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.layout()->activate();
    saveChecked(capture(window), window.size(), "artwork.png");
}

} // namespace
} // namespace tavrel::app
