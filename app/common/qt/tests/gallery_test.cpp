// The gallery of the shared controls, drawn on a real X server (Xvfb) and kept as PNG files for
// the documentation; each picture is checked to show something before it is kept.
#include "app/common/qt/controls.h"
#include "app/testsupport/screenshot_check.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

using testing::capture;
using testing::showsSomething;

// Denies quietly, grants when the user is asked.
struct GrantedWhenAsked : security::AuthorizationBackend {
    // Stands in for a real authority without opening a dialog: a check with NotAllowed is denied,
    // one with Allowed succeeds, so a view stays locked until it is clicked.
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction interaction) override {
        ++asked;
        return interaction == security::Interaction::Allowed
                   ? security::AuthorizationStatus::Success
                   : security::AuthorizationStatus::Denied;
    }
    // Atomic because a backend may be called on a worker thread, as AuthorizationAsker does, while
    // the test reads the count.
    std::atomic<int> asked = 0;
};

// Guards the gallery test below: if showsSomething() accepted an empty widget, a blank gallery
// picture would pass as well.
TEST(Screenshots, ABlankWindowFailsTheCheck) {
    QWidget blank;
    blank.resize(200, 120);
    QString why;
    // The size passed is the widget's own, so the refusal should come from the empty content and
    // not from a wrong size.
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
    // A progress of -1 marks a finished row: it reads "Quarantined" and gets no progress role,
    // while 30 and 75 give "Deleting" cells with a value for the delegate.
    const std::pair<const char*, int> rows[] = {
        {"Vx.Test-File", 30}, {"Vx.Archive.Nested", 75}, {"Vx.Script.Dropper", -1}};
    for (const auto& [name, progress] : rows) {
        auto* action = new QStandardItem(progress >= 0 ? QStringLiteral("Deleting")
                                                       : QStringLiteral("Quarantined"));
        if (progress >= 0) {
            action->setData(progress, ContinuousProgressDelegate::kProgressRole);
        }
        model.appendRow({new QStandardItem(QString::fromLatin1(name)), action});
    }
    // The layout makes window the parent of this local table, and later of the two local
    // AuthorizationViews. Being declared after window they are destroyed first and leave its child
    // list; otherwise window would try to delete objects on the stack.
    QDMPoofableTableView table;
    ContinuousProgressDelegate delegate;
    table.setItemDelegateForColumn(1, &delegate);
    table.setModel(&model);
    table.horizontalHeader()->setStretchLastSection(true);
    table.setColumnWidth(0, 200);
    table.setFixedHeight(130);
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
    RunLoop loop;
    auto backend = std::make_shared<GrantedWhenAsked>();
    AuthorizationView locked(loop, backend, "com.tavrel.preferences", {});
    AuthorizationView unlocked(loop, backend, "com.tavrel.preferences", {});
    layout->addWidget(&locked);
    layout->addWidget(&unlocked);
    locked.updateStatus();
    unlocked.updateStatus();
    // The count rises when a check begins, so two calls show that the backend was reached, not
    // that the answers have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->asked >= 2; }, 30000));
    // Only this view is clicked, so the picture shows the lock in both states.
    unlocked.click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return unlocked.isAuthorized(); }, 30000));
    window.resize(420, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    hidden->hide();
    // Lays the window out at once; otherwise the space freed by the hidden view could still show
    // in the capture.
    window.layout()->activate();

    // Read only now, because the layout's minimum size may have made the window larger than 420 by
    // 480.
    const QSize expected = window.size();
    const QImage image = capture(window);
    QString why;
    ASSERT_TRUE(showsSomething(image, expected, &why)) << why.toStdString();
    const QString folder = QStringLiteral(TAVREL_SCREENSHOT_DIR "/groundwork");
    // mkpath() also succeeds when the folder exists, so the test can be run again.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QStringLiteral("/controls.png")));
}

} // namespace
} // namespace tavrel::app
