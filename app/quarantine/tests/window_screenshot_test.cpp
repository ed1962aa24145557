// The Quarantine Manager on a real X server (Xvfb), with three threats of names the demo's data
// detects and the details of one shown, kept as a PNG file for the documentation once it shows
// something.
#include "app/quarantine/tests/window_fixture.h"
#include "desktop/testsupport/screenshots.h"

#include <QDir>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

using testing::QuarantineWindowTest;
using testing::ThreatSample;

TEST_F(QuarantineWindowTest, QuarantineManagerWithThreeThreats) {
    // Its date lies between those of the other two, so in the newest-first order it is the middle
    // row: 1, 2, 3.
    ThreatSample archived{.id = 2,
                          .name = "Trojan.Demo.Marker",
                          .path = "/home/alice/Downloads/setup-tools.zip",
                          .detected = 1'797'000'000.0};
    // ThreatSample can only describe a whole file, so the components are replaced by one whose
    // location goes on past the archive's own path.
    pl::Dictionary archive = archived.dictionary();
    pl::Value member;
    member.set(scankit::QDMThreatComponentFilePath, archived.path);
    member.set(scankit::QDMThreatComponentLocationInformation,
               archived.path + "/bin/installer.exe");
    archive[pl::key(scankit::QDMThreatComponents)] = pl::Array{member};
    list({{.id = 1,
           .name = "Test-File/Standard",
           .path = "/home/alice/Documents/test-file.com",
           .detected = 1'798'000'000.0},
          {.id = 3,
           .name = "Trojan.Demo.Marker",
           .path = "/home/alice/.local/bin/agent.sh",
           .detected = 1'796'000'000.0,
           .manual = true}});
    // list() takes samples only, so the edited dictionary is sent by hand with the same steps:
    // wait for arrival, advance the clock, run the loop. list() left the queue empty, so a count
    // of 1 means this message has come in.
    server.send({{pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageThreatList},
                 {pl::key(scanclient::kThreatInfoListKey), pl::Array{archive}}});
    ASSERT_TRUE(waitFor([&] { return controller->adaptor().queuedMessageCount() == 1; }));
    clock->advance(2s);
    loop.runFor(0s);
    controller->discloseThreatDetails(true);
    controller->window()->resize(820, 560);
    controller->showWindow();
    // Selected after the window is shown and before the capture, so the picture has the archive's
    // details in it.
    select({2});
    const QImage image = testing::capture(*controller->window());
    QString why;
    // Checked before saving, so an empty picture ends the test and never replaces a good file.
    ASSERT_TRUE(testing::showsSomething(image, controller->window()->size(), &why))
        << why.toStdString();
    // The part of the location beyond the file path, "/bin/installer.exe", is shown in brackets
    // without its leading slash. A mismatch fails the test but still lets the picture be saved.
    EXPECT_EQ(controller->locationField()->text(),
              "/home/alice/Downloads/setup-tools.zip [bin/installer.exe]");
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/quarantine");
    // mkpath also succeeds when the folder already exists, so repeated runs just overwrite the
    // picture.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QStringLiteral("/quarantine-manager.png")));
}

} // namespace
} // namespace tavrel::app
