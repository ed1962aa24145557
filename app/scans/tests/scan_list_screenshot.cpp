// The scan list as the scan window shows it, drawn on a real X server (Xvfb) and kept as PNG
// files for the documentation: the default scan's panel above the list of a user scan and a
// running system scan, and the default scan's panel after a run that a fatal error stopped.
#include "app/scans/scan_list_view.h"
#include "app/scans/tests/scan_test_environment.h"
#include "desktop/testsupport/screenshots.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QDir>
#include <QVBoxLayout>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

// What every picture's panels need: a root of their own, a loop and a scan manager.
class Screenshots : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rootOpened_); }

    static std::shared_ptr<ClientScan> copyOfTheDefaultScan() {
        auto scan = ClientScan::create();
        pl::Dictionary coder;
        scankit::QDMScan::defaultScan()->encodeWithCoder(coder);
        scan->initWithCoder(coder);
        return scan;
    }

    static void save(QWidget& window, const QString& name) {
        const QImage image = testing::capture(window);
        QString why;
        ASSERT_TRUE(testing::showsSomething(image, window.size(), &why)) << why.toStdString();
        const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/scans");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(image.save(folder + QStringLiteral("/") + name));
    }

    tavrel::testing::ScopedRoot root_;
    // Opened before the manager looks at it, as for any user's scan window.
    bool rootOpened_ = ::chmod(root_.path().c_str(), 0755) == 0;
    RunLoop loop_;
    ScanTestEnvironment surroundings_;
    KVQScanManager manager{surroundings_.environment()};
    QDMScanDestructiveAlert alert{manager};
};

TEST_F(Screenshots, ScanList) {

    auto defaultScan = copyOfTheDefaultScan();
    defaultScan->setValueForKey(scankit::QDMScanLastScannedKey,
                                pl::Date::fromUnixTime(1'796'000'000.0));

    auto user = ClientScan::create();
    user->setName("Documents");
    user->setGroup(4);
    for (const char* path : {"/home/ada/Documents/Reports", "/home/ada/Documents/Letters"}) {
        user->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
            user->scope().countOfScanItems());
    }
    user->setSchedule({true, {"Monday", "Thursday"}, pl::Array{pl::Value("21:30")}});
    user->setValueForKey(scankit::QDMScanLastScannedKey, pl::Date::fromUnixTime(1'796'100'000.0));
    user->setValueForKey(scankit::QDMScanThreatsKey, std::uint64_t{1});

    auto system = ClientScan::create();
    system->setName("Nightly system scan");
    system->setGroup(2);
    system->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled("/srv", true), 0);
    system->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{2});
    system->setValueForKey(scankit::QDMScanFilesScannedKey, std::uint64_t{823});
    system->setValueForKey(scankit::QDMScanFilesRemainingKey, std::uint64_t{1234});

    QWidget window;
    window.setWindowTitle("Scans");
    auto* layout = new QVBoxLayout(&window);
    auto* single = new KVQScanSingleView(manager, alert);
    single->setScan(defaultScan);
    layout->addWidget(single);
    auto* scrollArea = new QScrollArea();
    auto* list = new KVQScanListView(manager, alert, scrollArea);
    list->addPanelsForScans({system, user});
    layout->addWidget(scrollArea, 1);
    window.resize(560, 420);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    list->adjustFrameSize();
    single->update();
    list->selectItemAtIndex(0);

    save(window, QStringLiteral("scan_list.png"));
}

// The default scan's panel after a run that virus data the engine could not load stopped: it says
// so and why, with no "No threats found".
TEST_F(Screenshots, ScanStopped) {

    auto stopped = copyOfTheDefaultScan();
    stopped->setValueForKey(scankit::QDMScanLastScannedKey,
                            pl::Date::fromUnixTime(1'796'000'000.0));
    stopped->setValueForKey(scanclient::kStopReasonKey,
                            std::string("The virus data is corrupt or missing."));
    stopped->setValueForKey(scankit::QDMScanErrorsKey, std::uint64_t{1});

    QWidget window;
    window.setWindowTitle("Scans");
    auto* layout = new QVBoxLayout(&window);
    auto* single = new KVQScanSingleView(manager, alert);
    single->setScan(stopped);
    layout->addWidget(single);
    window.resize(560, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    single->update();

    save(window, QStringLiteral("scan_stopped.png"));
}

} // namespace
} // namespace tavrel::app
