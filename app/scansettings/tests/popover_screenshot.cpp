// The settings pop-over beside a scan panel on a real X server (Xvfb), on each of its tabs and
// beside a panel near the screen's right edge, kept as PNG files for the documentation.
#include "app/scans/scan_panel.h"
#include "app/scans/tests/scan_test_environment.h"
#include "app/scansettings/scan_settings_window_controller.h"
#include "desktop/testsupport/screenshots.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QDir>
#include <QScreen>
#include <QVBoxLayout>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

// Builds a sample scan, shows it in a real scan window, opens the settings pop-over beside it and
// saves pictures of the two together. A test calls open() once, which fills the fixture's scan,
// panel and window and returns the controller, then changes the pop-over and calls save() for each
// state wanted. The controller belongs to the test body and so is gone before TearDown takes the
// panel and window apart. The pictures are grabbed from the screen, so the windows must be exposed
// and painted first.
ScanPtr documentsScan() {
    auto scan = ClientScan::create();
    scan->setName("Documents");
    scan->setGroup(4);
    scan->setOwnerUID(::getuid());
    const std::pair<const char*, bool> items[] = {{"/home/ada/Documents/Reports", true},
                                                  {"/home/ada/Documents/Letters", false},
                                                  {"/home/ada/Downloads", true}};
    for (const auto& [path, enabled] : items) {
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(path, enabled),
            scan->scope().countOfScanItems());
    }
    // The options are changed in a local dictionary and take effect only when setConfigOptions
    // hands it back; options not named here keep their values.
    pl::Dictionary options = scan->configuration()->configOptions();
    options[std::string(scankit::QDMScanAutoDisinfectKey)] = true;
    options[std::string(scankit::QDMScanInfectedFileKey)] = true;
    options[std::string(scankit::QDMScanInfectedFileActionKey)] = std::int64_t{0};
    options[std::string(scankit::QDMScanInfectedFolderKey)] = std::string("/home/ada/Quarantined");
    scan->configuration()->setConfigOptions(options);
    scan->configuration()->setExclusionItems({scankit::QDMExclusionItem("/home/ada/Music/"),
                                              scankit::QDMExclusionItem("/home/ada/vm.img")});
    scan->setSchedule(
        {true, {"Monday", "Thursday"}, pl::Array{pl::Value("21:30"), pl::Value("06:00")}});
    return scan;
}

class PopoverScreenshots : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0); }

    // Shows a scan window holding the panel at `windowPosition`, opens the pop-over beside the
    // panel and answers it.
    std::unique_ptr<KVQScanSettingsWindowController> open(QPoint windowPosition) {
        scan_ = documentsScan();
        // The scan is added before the pop-over is created because the controller receives the
        // manager's list of names at construction.
        manager_.addScan(scan_);
        panel_ = std::make_unique<KVQScanViewController>(scan_, manager_, alert_);
        panel_->loadView();
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Tavrel Anti-Virus"));
        auto* layout = new QVBoxLayout(window_.get());
        // Adding the view to the layout makes it a child of window_, which matters for the order
        // in TearDown.
        layout->addWidget(panel_->scanView());
        window_->resize(520, kKVQScanViewPanelHeight + 24);
        window_->move(windowPosition);
        window_->show();
        // Until the window is exposed its position on the screen is not settled, and the global
        // frame computed below would be unreliable. EXPECT is used because gtest's ASSERT macros
        // cannot stand in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        QWidget* view = panel_->scanView();
        // The placement works in screen coordinates, so the view's origin is mapped to global
        // ones.
        const QRect frame(view->mapToGlobal(QPoint(0, 0)), view->size());
        KVQScanSettingsWindowController::Options options;
        options.isAdminUser = true;
        auto controller = KVQScanSettingsWindowController::settingsWindowForScan(
            scan_, manager_.scanNames(), window_.get(), frame, manager_, options);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
        return controller;
    }

    // The screen over both windows, saved under docs' "editing" folder.
    void save(KVQScanSettingsWindowController& controller, const char* name) {
        // Lets pending layout and paint events run, so that a tab or text changed just before is
        // in the picture.
        QApplication::processEvents();
        const QRect both = window_->frameGeometry().united(controller.window()->frameGeometry());
        const QRect area = both.adjusted(-12, -12, 12, 12);
        // Window 0 stands for the whole screen, so one grab holds both top-level windows as they
        // overlap.
        const QImage image = window_->screen()
                                 ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                 .toImage();
        QString why;
        // A failed ASSERT leaves only this helper; the test itself goes on to its next picture.
        ASSERT_TRUE(testing::showsSomething(image, area.size(), &why)) << why.toStdString();
        const QString folder =
            QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/editing");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(image.save(folder + QLatin1Char('/') + QLatin1String(name)));
    }

    // The panel gives up its view while window_, the view's Qt parent, still exists. Then the
    // window goes, and the controller last. The check covers a test that ended before open() made
    // a panel.
    void TearDown() override {
        if (panel_) {
            panel_->unloadView();
        }
        window_.reset();
        panel_.reset();
    }

    // The order of the members matters: the manager is built from surroundings_ and the alert from
    // the manager, and the panel refers to both. Destruction runs the other way, so the temporary
    // root outlives them.
    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    ScanTestEnvironment surroundings_;
    KVQScanManager manager_{surroundings_.environment()};
    QDMScanDestructiveAlert alert_{manager_};
    ScanPtr scan_;
    std::unique_ptr<KVQScanViewController> panel_;
    std::unique_ptr<QWidget> window_;
};

TEST_F(PopoverScreenshots, BesideThePanelOnEachTab) {
    auto controller = open(QPoint(40, 320));
    EXPECT_EQ(controller->window()->direction(), ArrowDirection::Left);
    save(*controller, "popover_scan_items.png");
    controller->selectTabWithIdentifier(QString::fromLatin1(kExcludedItemsTabIdentifier));
    save(*controller, "popover_threats_exclusions.png");
    controller->selectTabWithIdentifier(QString::fromLatin1(kScheduleTabIdentifier));
    // The sample scan has two times, so row 1 exists. With a time selected the clock is shown
    // opaque instead of faded.
    controller->scheduleController().selectTimeRow(1);
    save(*controller, "popover_schedule.png");
}

TEST_F(PopoverScreenshots, LeftOfAPanelNearTheRightEdge) {
    // Another scan of the user's, whose name the person then types again.
    auto downloads = ClientScan::create();
    downloads->setName("Downloads");
    downloads->setGroup(4);
    downloads->setOwnerUID(::getuid());
    // This must come before open(), which passes on the names known at that moment.
    manager_.addScan(downloads);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A window 520 wide starting 540 before the right edge leaves about 20 pixels beside it, so
    // the pop-over has to go to the left and its arrow to the right.
    auto controller = open(QPoint(screen.right() - 540, 80));
    EXPECT_EQ(controller->window()->direction(), ArrowDirection::Right);
    controller->nameTextField()->setText(QStringLiteral("downloads"));
    // QLineEdit::setText does not emit textEdited, which is reserved for typing, so the signal is
    // sent by hand to make the controller react as to a user.
    emit controller->nameTextField()->textEdited(QStringLiteral("downloads"));
    save(*controller, "popover_left_side_name_in_use.png");
}

} // namespace
} // namespace tavrel::app
