// Pictures of the tray agent on a real X server (Xvfb): the open status menu, every look of the
// icon, the update monitor, and the icon in place in a real system tray (trayer). Each picture
// is checked to show something before it is kept.
#include "desktop/qt/artwork.h"
#include "desktop/testsupport/screenshots.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/menu_icon.h"
#include "uiserver/tests/fake_status_item_view.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

using app::testing::capture;
using app::testing::showsSomething;
using namespace autoupdate;

void saveChecked(const QImage& image, QSize expected, const char* name) {
    QString why;
    ASSERT_TRUE(showsSomething(image, expected, &why)) << name << ": " << why.toStdString();
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/tray");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QLatin1Char('/') + QLatin1String(name)));
}

GWStatusRecord trayRecord(std::int32_t state) {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.time = 1'797'325'500u;
    return r;
}

class TrayScreenshots : public ::testing::Test {
  protected:
    MenuIconEnvironment environment() {
        MenuIconEnvironment environment = testing::quietEnvironment(view_, preferences_, shell_);
        environment.optionKeyHeld = [] { return true; };
        return environment;
    }
    tavrel::testing::ScopedRoot root_;
    testing::FakeStatusItemView view_;
    AgentPreferences preferences_{QString::fromStdString(root_.path() + "/ui.conf")};
    testing::SilentShell shell_;
};

// The status menu as it opens with Alt held (the log item shown), on an up-to-date machine.
TEST_F(TrayScreenshots, OpenMenu) {
    HandleMenuIcon icon(environment());
    icon.updateVGStatus(kOnAccessOn);
    icon.updateGWStatus(trayRecord(kGWStateUpToDate));
    QWidget backdrop;
    backdrop.setStyleSheet(QStringLiteral("background: #3a5f8a"));
    backdrop.setGeometry(20, 20, 360, 420);
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    // Grabbed until the open menu shows over the backdrop: a busy machine paints it later than
    // a quiet one. After 30 s the last grab is judged.
    QImage picture;
    int grabs = 0;
    QTimer grabbing;
    QObject::connect(&grabbing, &QTimer::timeout, [&] {
        picture =
            backdrop.screen()
                ->grabWindow(0, backdrop.x(), backdrop.y(), backdrop.width(), backdrop.height())
                .toImage();
        QString ignored;
        if (++grabs >= 300 || showsSomething(picture, backdrop.size(), &ignored)) {
            grabbing.stop();
            icon.menu()->close();
        }
    });
    grabbing.start(100);
    icon.menu()->exec(backdrop.mapToGlobal(QPoint(30, 20)));
    saveChecked(picture, backdrop.size(), "menu.png");
}

// Every look the icon takes: the four states, the threat, and the frames of both animations.
TEST_F(TrayScreenshots, EveryLook) {
    QWidget sheet;
    sheet.setStyleSheet(QStringLiteral("background: #2b2b2b; color: #eeeeee"));
    auto* grid = new QGridLayout(&sheet);
    QStringList looks{QStringLiteral("application"), QStringLiteral("application_disabled"),
                      QStringLiteral("error"), QStringLiteral("error_disabled"),
                      QStringLiteral("alert")};
    for (const char* series : {"scanning", "updating"}) {
        for (int frame = 1; frame <= 15; ++frame) {
            looks << QStringLiteral("%1%2")
                         .arg(QLatin1String(series))
                         .arg(frame, 2, 10, QLatin1Char('0'));
        }
    }
    int index = 0;
    for (const QString& look : looks) {
        auto* image = new QLabel(&sheet);
        const QIcon iconImage = app::artworkNamed(look);
        ASSERT_FALSE(iconImage.isNull()) << look.toStdString();
        image->setPixmap(iconImage.pixmap(32, 32));
        image->setAlignment(Qt::AlignCenter);
        auto* name = new QLabel(look, &sheet);
        name->setAlignment(Qt::AlignCenter);
        QFont small = name->font();
        small.setPointSize(7);
        name->setFont(small);
        grid->addWidget(image, (index / 5) * 2, index % 5);
        grid->addWidget(name, (index / 5) * 2 + 1, index % 5);
        ++index;
    }
    sheet.resize(sheet.sizeHint());
    saveChecked(capture(sheet), sheet.size(), "looks.png");
}

// The monitor during a download, and after a failed one.
TEST_F(TrayScreenshots, UpdateMonitor) {
    tavrel::testing::ScopedEnv zone("TZ", "UTC");
    HandleMenuIcon icon(environment());
    GWStatusRecord downloading = trayRecord(kGWStateDownloading);
    downloading.information.download.total = 2'500'000;
    downloading.information.download.current = 1'250'000;
    downloading.information.download.files = 4;
    downloading.information.download.file = 2;
    icon.updateGWStatus(downloading);
    icon.openGWMonitor(false);
    GlintwayMonitorCtrl& monitor = *icon.monitor();
    saveChecked(capture(monitor), monitor.size(), "monitor-downloading.png");
    GWStatusRecord failed = trayRecord(kGWStateDownloadError);
    failed.server.type = kGWServerPrimaryHttp;
    gw_copy_text(failed.server.url, "http://updates.example/");
    failed.information.word = 3;
    icon.updateGWStatus(failed);
    saveChecked(capture(monitor), monitor.size(), "monitor-failed.png");
}

// The real tray item in a real system tray: trayer docks it at the screen's top edge. The
// picture is the screen's top-right corner over a desktop-coloured backdrop, as a person sees
// the panel there (the rest of a bare Xvfb screen is black). The backdrop is mapped first, so
// that trayer's strip, mapped after it, lies above it where no window manager stacks them.
TEST(TrayInPlace, IconInTrayer) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect corner(screen->size().width() - 360, 0, 360, 120);
    QWidget backdrop(nullptr, Qt::FramelessWindowHint);
    backdrop.setStyleSheet(QStringLiteral("background: #3a5f8a"));
    backdrop.setGeometry(corner);
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    auto trayer = tavrel::testing::ChildProcess::start(
        {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
         "120", "--height", "28", "--tint", "0x303030", "--transparent", "false"});
    ASSERT_TRUE(trayer) << "trayer (Debian's package) is needed: scripts/setup installs it";
    ASSERT_TRUE(tavrel::testing::eventually(
        [] {
            QApplication::processEvents();
            return QSystemTrayIcon::isSystemTrayAvailable();
        },
        std::chrono::seconds(20)));
    TrayStatusItemView view;
    QMenu menu;
    view.create();
    view.setMenu(&menu);
    view.setImage(QStringLiteral("updating05"));
    view.setToolTip(QStringLiteral("Downloading 2 of 4 files"));
    QTest::qWait(1500); // trayer docks the icon and paints it
    const QImage picture =
        screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height()).toImage();
    saveChecked(picture, corner.size(), "tray-in-place.png");
    view.remove();
    trayer->terminate();
}

} // namespace
} // namespace tavrel::uiserver
