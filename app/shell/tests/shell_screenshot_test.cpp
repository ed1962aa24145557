// The scan window with its list shown and hidden, and a Finder-item scan window that found a
// threat, drawn on a real X server (Xvfb) and kept as PNG files for the documentation.
#include "app/quarantine/quarantine_window.h"
#include "app/scans/tests/scan_test_environment.h"
#include "app/shell/contextual_scan.h"
#include "app/shell/scan_window.h"
#include "desktop/testsupport/screenshots.h"
#include "outside/scankit/scan_keys.h"
#include "platform/security/authorization.h"
#include "platform/testsupport/testsupport.h"

#include <QDir>
#include <QSettings>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
namespace kit = scankit;

// Saves a picture only after checking that something was drawn at the window's size, so a blank
// one never replaces a good one. A failed assertion leaves just this function: the calling test
// goes on, but is marked failed. The format follows from the suffix of the name.
void keep(QWidget& window, const QString& name) {
    const QImage image = testing::capture(window);
    QString why;
    ASSERT_TRUE(testing::showsSomething(image, window.size(), &why)) << why.toStdString();
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/shell");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + "/" + name));
}

// Draws the windows without any daemon: the scans are made by hand, with fixed names and dates, so
// that the documentation's pictures do not change with the day they are taken.
class ShellScreenshots : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        // Settings left by an earlier run could change how the windows look; TearDown() clears
        // them again for the next.
        QSettings().clear();
        manager = std::make_unique<KVQScanManager>(surroundings.environment());
        manager->loadAll();
        if (auto scan = manager->defaultScan()) {
            scan->setValueForKey(kit::QDMScanLastScannedKey,
                                 pl::Date::fromUnixTime(1'796'000'000.0));
        }
        auto documents = ClientScan::create();
        documents->setName("Documents");
        documents->setGroup(kit::QDMScanGroupUser);
        documents->scope().insertObjectInScanItemsAtIndex(
            kit::QDMScanItem::scanItemWithPathEnabled("/home/ada/Documents", true), 0);
        // 100,000 seconds after the default scan's date, almost 28 hours, so the two scans show
        // different times.
        documents->setValueForKey(kit::QDMScanLastScannedKey,
                                  pl::Date::fromUnixTime(1'796'100'000.0));
        manager->addScan(documents);
        // Gets no date of a last scan, so the list also shows a scan without one.
        auto nightly = ClientScan::create();
        nightly->setName("Nightly system scan");
        nightly->setGroup(kit::QDMScanGroupSystem);
        nightly->scope().insertObjectInScanItemsAtIndex(
            kit::QDMScanItem::scanItemWithPathEnabled("/srv", true), 0);
        manager->addScan(nightly);
    }
    void TearDown() override { QSettings().clear(); }

    // Members are destroyed in reverse order: the manager goes before the surroundings it was
    // built on, and the root goes last.
    tavrel::testing::ScopedRoot root;
    RunLoop loop;
    ScanTestEnvironment surroundings;
    std::unique_ptr<KVQScanManager> manager;
};

TEST_F(ShellScreenshots, ScanWindowWithTheListHiddenAndShown) {
    ScanWindowEnvironment environment;
    environment.watchTimeZone = false;
    KVQScanWindowController window(*manager, environment);
    window.windowDidLoad();
    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));
    keep(*window.window(), "scan_window_list_hidden.png");
    window.disclosureButton()->click();
    // The click starts an animation; a picture taken before it ends would show the list half open.
    ASSERT_TRUE(loop.runUntil([&] { return window.secondAnimation() == nullptr; }, 30s));
    window.setBadgeCount(1);
    keep(*window.window(), "scan_window_list_shown.png");
}

TEST_F(ShellScreenshots, FinderItemScanThatFoundAThreat) {
    QDMQuarantineServerConnection connection{"/var/run/none.quarantine"};
    QDMQuarantineManagerController quarantine(loop, connection, security::authorizationBackend());
    QDMContextualScanController window(quarantine);
    const ScanPtr scan =
        makeFinderItemScan({"/home/ada/Downloads/invoice.zip", "/home/ada/Downloads/setup.pkg",
                            "/home/ada/Downloads/photos"},
                           manager->defaultScan());
    window.setScan(scan);
    window.bindViewToModel();
    // Stands in for the results a server would report. The loop is not run in this test, so the
    // two refresh calls below bring the fields up to date before the window is drawn.
    scan->setValueForKey(kit::QDMScanThreatsKey, std::uint64_t{1});
    scan->setValueForKey(kit::QDMScanLastScannedKey, pl::Date::fromUnixTime(1'796'200'000.0));
    scan->setValueForKey(kit::QDMScanExecutionStateKey, std::uint32_t{0});
    window.refreshThreatsField();
    window.refreshProgressSummary();
    keep(*window.window(), "finder_item_scan_threat.png");
}

} // namespace
} // namespace tavrel::app
