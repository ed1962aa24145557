// The proxy sheet of an update location on a real X server (Xvfb), over an unlocked location
// editor beside a real TavrelConfigD, kept as a PNG file for the documentation.
#include "app/preferences/tests/preferences_fixture.h"
#include "app/preferences/update_location_settings.h"
#include "desktop/testsupport/screenshots.h"
#include "foundation/crypto/kbqcoder.h"

#include <QDir>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

using testing::PreferencesTest;

TEST_F(PreferencesTest, ProxySheetOfAnUpdateLocation) {
    startConfigDaemon();
    // Each write waits for the daemon's announcement, so all the values are stored before the
    // editor below is built.
    writeElsewhere(update(), pl::Value(kHttpServer), "PrimaryServerType");
    writeElsewhere(update(), pl::Value("https://updates.example.com/tavrel"), "PrimaryServerURL");
    writeElsewhere(update(), pl::Value(kManualProxy), "PrimaryServerProxy");
    writeElsewhere(update(), pl::Value("proxy.example.com"), "PrimaryServerProxyURL");
    writeElsewhere(update(), pl::Value(3128), "PrimaryServerProxyPort");
    // User name and password are each encrypted before they are put in the dictionary, so the
    // plain text is not what gets written.
    writeElsewhere(update(),
                   pl::Value(pl::Dictionary{
                       {"CredentialsUserName", pl::Value(encryptString("proxyuser"))},
                       {"CredentialsPassword", pl::Value(encryptString("proxy-password"))}}),
                   "PrimaryServerProxyCredentials");
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    QWidget window;
    window.setWindowTitle(QStringLiteral("AutoUpdate"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(editor.view());
    // This picture is dropped; only the one of the sheet is saved.
    testing::capture(window);

    editor.proxyButton()->click();
    // The sheet can be used right after click() returns, so opening it must not block in an event
    // loop of its own.
    QDialog& sheet = *editor.proxySheet();
    ASSERT_TRUE(sheet.isVisible());
    const QImage image = testing::capture(sheet);
    QString why;
    // Checked before saving: a failed ASSERT ends the test here, so an empty picture never
    // replaces the one in the documentation folder.
    ASSERT_TRUE(testing::showsSomething(image, sheet.size(), &why)) << why.toStdString();
    const QString folder =
        QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/preferences");
    // mkpath() also succeeds when the folder already exists, so repeated runs pass.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QStringLiteral("/preferences-update-proxy-sheet.png")));
    editor.cancelSettings();
}

} // namespace
} // namespace tavrel::app
