// The two alert windows on a real X server: pictures of one threat, several threats with an
// administrator's message holding a link, and a device-control alert, each with threats and texts
// a person meets (the demo's data detects these names); and that an alert shown while the user
// types elsewhere takes no focus.
#include "desktop/testsupport/screenshots.h"
#include "platform/testsupport/program_run.h"
#include "uiserver/alert_windows.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

using app::testing::capture;
using app::testing::showsSomething;

void saveChecked(QWidget& window, const char* name) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage image = capture(window);
    QString why;
    ASSERT_TRUE(showsSomething(image, window.size(), &why)) << name << ": " << why.toStdString();
    const QString folder = QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/alerts");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QLatin1Char('/') + QLatin1String(name)));
}

pl::Dictionary threat(std::uint64_t id, const std::string& name, const std::string& file,
                      std::int64_t action) {
    pl::Dictionary component{{"FilePath", pl::Value("/home/ann/Downloads/" + file)}};
    return pl::Dictionary{{"ThreatId", pl::Value(id)},
                          {"ThreatName", pl::Value(name)},
                          {"Actions", pl::Value(pl::Array{pl::Value(action)})},
                          {"ThreatComponents", pl::Value(pl::Array{pl::Value(component)})}};
}

TEST(AlertScreenshots, ThreatAlerts) {
    RunLoop loop;
    OnAccessAlertPanel panel(loop, [](const std::string&) { return false; });
    panel.displayAlertForThreat(threat(1, "Test-File/Standard", "test-file.com", 0), std::nullopt);
    saveChecked(panel.window(), "threat.png");
    panel.displayAlertForThreat(
        threat(2, "Trojan.Demo.Marker", "invoice.zip", 2),
        std::string("Questions? Call the help desk or see <a href=\"https://intranet.example/av\">"
                    "the security page</a>."));
    saveChecked(panel.window(), "threats-with-message.png");
}

TEST(AlertScreenshots, DeviceAlert) {
    KVQDeviceControlAlertController alert;
    const auto event = [](std::int64_t right, std::int64_t type) {
        return pl::Value(pl::Dictionary{{"com.tavrel.devctrl.device.right", pl::Value(right)},
                                        {"com.tavrel.devctrl.device.devicetype", pl::Value(type)}});
    };
    alert.displayAlertForEvents({event(4, 1), event(4, 4)},
                                std::string("Contact <a href=\"https://it.example/\">IT</a>."));
    saveChecked(alert.window(), "devices.png");
}

// What the window tells the window manager, read back from the X server: a user time of 0 (do not
// activate on map) and the above state; and with no manager to refuse it, focus stays where the
// user typed.
TEST(AlertWindows, ShowingTakesNoFocusAndStaysOnTop) {
    RunLoop loop;
    OnAccessAlertPanel panel(loop, [](const std::string&) { return false; });
    QWidget editor;
    auto* field = new QLineEdit(&editor);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    editor.activateWindow();
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    panel.displayAlertForThreat(threat(1, "Name", "name.zip", 0), std::nullopt);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel.window()));
    QApplication::sync();
    const auto run = tavrel::testing::runProgram({"/usr/bin/xprop", "-id",
                                                  std::to_string(panel.window().winId()),
                                                  "_NET_WM_USER_TIME", "_NET_WM_STATE"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.output.find("_NET_WM_USER_TIME(CARDINAL) = 0\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("_NET_WM_STATE_ABOVE"), std::string::npos) << run.output;
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    EXPECT_EQ(QApplication::focusWidget(), field);
}
} // namespace
} // namespace tavrel::uiserver
