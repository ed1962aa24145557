// The person's side of the update road, run by update_road_test.cpp as an administrators' group
// user on an X server beside the real daemons: the tray agent's shell with its real status
// threads and tray item. The user opens the status menu and chooses Update Now; the update
// monitor opens on the notification the command posts, follows the run to "updated" while the
// icon animates, and the icon's look returns when the run is over. Each step prints a line;
// pictures of the monitor mid-download and at the end, and of the looks the icon took, go to
// ROAD_SCREENSHOTS.
#include "app/common/qt/artwork.h"
#include "app/testsupport/screenshots.h"
#include "app/testsupport/scripted_dialogs.h"
#include "uiserver/gw_monitor.h"
#include "uiserver/status_item_view.h"
#include "uiserver/tests/road_shell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>

using namespace std::chrono_literals;

namespace tavrel::uiserver {
namespace {

void say(const QString& what) {
    std::cout << what.toStdString() << std::endl;
}

QString picturePath(const char* name) {
    const char* folder = std::getenv("ROAD_SCREENSHOTS");
    return QString::fromUtf8(folder != nullptr ? folder : ".") + QLatin1Char('/') +
           QLatin1String(name);
}

// Keeps what the widget shows now, without turning the event loop first: a status record
// handled in between would change the picture.
void keepPicture(QWidget& widget, const char* name) {
    const QImage image = widget.grab().toImage();
    QString why;
    ASSERT_TRUE(app::testing::showsSomething(image, widget.size(), &why)) << why.toStdString();
    ASSERT_TRUE(image.save(picturePath(name)));
}

// The looks the icon took, in order, each at tray size above its name.
void keepLooks(const QStringList& looks, const char* name) {
    QWidget strip;
    strip.setStyleSheet(QStringLiteral("background: #2b2b2b; color: #eeeeee"));
    auto* row = new QHBoxLayout(&strip);
    for (const QString& look : looks) {
        auto* cell = new QWidget(&strip);
        auto* column = new QVBoxLayout(cell);
        auto* image = new QLabel(cell);
        image->setPixmap(app::artworkNamed(look).pixmap(32, 32));
        image->setAlignment(Qt::AlignCenter);
        auto* text = new QLabel(look, cell);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(image);
        column->addWidget(text);
        row->addWidget(cell);
    }
    strip.resize(strip.sizeHint());
    const QImage image = app::testing::capture(strip);
    QString why;
    ASSERT_TRUE(app::testing::showsSomething(image, strip.size(), &why)) << why.toStdString();
    ASSERT_TRUE(image.save(picturePath(name)));
}

bool isUpdatingLook(const QString& look) {
    return look.startsWith(QLatin1String("updating"));
}

using UpdateRoadGui = testing::RoadGuiTest;

TEST_F(UpdateRoadGui, UpdateNowOpensTheMonitorWhichFollowsTheRunAndTheIconSettles) {
    app::DialogService::setShared(std::make_unique<app::testing::ScriptedDialogs>());
    auto* dialogs = static_cast<app::testing::ScriptedDialogs*>(&app::DialogService::shared());

    testing::RecordingTrayView view;
    testing::RoadShell shell(loop_, view);
    HandleMenuIcon& icon = *shell.server().menuIcon();
    // Settled: on-access scanning on, and the daemon's last run (up to date) received.
    ASSERT_TRUE(waitFor([&] {
        return !view.looks.isEmpty() && view.looks.back() == QLatin1String("application") &&
               icon.getLastGWStatusMsg().state == autoupdate::kGWStateUpToDate;
    })) << view.looks.join(QLatin1Char(' ')).toStdString();
    const QString settledLook = view.looks.back();
    say(QStringLiteral("tray before: ") + settledLook);
    ASSERT_EQ(icon.monitor(), nullptr);

    // The status menu as the user opens it: the items are validated against the daemon.
    QMenu& menu = *icon.menu();
    menu.popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    ASSERT_TRUE(icon.updateItem()->isEnabled());
    ASSERT_FALSE(icon.cancelItem()->isEnabled());
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(icon.updateItem()).center());
    say(QStringLiteral("update now chosen"));

    // The command's notification opens the monitor.
    ASSERT_TRUE(waitFor([&] { return icon.isGWMonitorDisplayed(); }, 20s));
    GlintwayMonitorCtrl& monitor = *icon.monitor();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    say(QStringLiteral("monitor opened: ") + monitor.statusText());
    EXPECT_EQ(icon.monitorItem()->text(), QStringLiteral("Hide AutoUpdate Window"));

    // Mid-run: the download the server holds back, the icon animating.
    ASSERT_TRUE(waitFor([&] {
        const QProgressBar& bar = *monitor.progressBar();
        return monitor.statusText().startsWith(QLatin1String("Downloading")) && bar.isVisible() &&
               bar.value() > bar.minimum() && bar.value() < bar.maximum();
    })) << monitor.statusText().toStdString();
    // The record that the monitor shows reached the icon in the same delivery.
    say(QStringLiteral("monitor mid-run: ") + monitor.statusText() + QStringLiteral(" / ") +
        monitor.infoText());
    say(QStringLiteral("tray during: ") + view.looks.back() + QStringLiteral(", status line: ") +
        icon.statusMenuItem()->text());
    keepPicture(monitor, "update-1-monitor-downloading.png");

    // The end: state 1 on the monitor, the animation stopped and the look back.
    ASSERT_TRUE(waitFor([&] {
        return icon.getLastGWStatusMsg().state == autoupdate::kGWStateUpdated &&
               !icon.isAnimating() && !isUpdatingLook(view.looks.back());
    })) << monitor.statusText().toStdString()
        << " / " << view.looks.join(QLatin1Char(' ')).toStdString();
    say(QStringLiteral("monitor state: %1").arg(icon.getLastGWStatusMsg().state));
    say(QStringLiteral("monitor at the end: ") + monitor.statusText() + QStringLiteral(" / ") +
        monitor.infoText());
    EXPECT_FALSE(monitor.progressBar()->isVisible());
    EXPECT_EQ(icon.animationPhase(), -1);
    // Vigimon reloads the new data as the installation ends; the look settles once it is back.
    ASSERT_TRUE(waitFor([&] { return view.looks.back() == settledLook; }, 30s))
        << view.looks.join(QLatin1Char(' ')).toStdString();
    say(QStringLiteral("tray after: ") + view.looks.back() + QStringLiteral(", status line: ") +
        icon.statusMenuItem()->text());
    QStringList states;
    for (const QString& tip : view.toolTips) {
        if (states.isEmpty() || states.back() != tip) {
            states.push_back(tip);
        }
    }
    say(QStringLiteral("tooltips: ") + states.join(QStringLiteral(" | ")));
    keepPicture(monitor, "update-2-monitor-updated.png");

    // The looks as the tray showed them: before, the first and last frames, after.
    QStringList shown{settledLook};
    const auto firstFrame = std::find_if(view.looks.begin(), view.looks.end(), isUpdatingLook);
    const auto lastFrame = std::find_if(view.looks.rbegin(), view.looks.rend(), isUpdatingLook);
    ASSERT_NE(firstFrame, view.looks.end());
    shown << *firstFrame;
    if (*lastFrame != *firstFrame) {
        shown << *lastFrame;
    }
    shown << view.looks.back();
    keepLooks(shown, "update-3-tray-looks.png");

    for (const app::AlertSpec& alert : dialogs->shown()) {
        say(QStringLiteral("alert shown: ") + alert.title + QStringLiteral(" / ") +
            alert.informativeText);
    }
}

} // namespace
} // namespace tavrel::uiserver
