// The preferences window on a real X server (Xvfb), unlocked beside a real TavrelConfigD, on the
// on-access (with its clean-up view), AutoUpdate (both locations), logging, live-lookup, messaging
// and web protection panes, each kept as a PNG file for the documentation once it shows something.
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "app/testsupport/screenshots.h"
#include "foundation/crypto/kbqcoder.h"

#include <QDir>

namespace tavrel::app {
namespace {

using testing::PreferencesTest;

struct Granted : security::AuthorizationBackend {
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction) override {
        return security::AuthorizationStatus::Success;
    }
};

class PreferencesScreenshotTest : public PreferencesTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(PreferencesScreenshotTest, PaneOfTheWindow) {
    startConfigDaemon();
    pl::Array excluded;
    for (const char* entry : {"/Users/Shared/Builds/", "/Volumes/Backup/", "/opt/vm/disk.img"}) {
        excluded.emplace_back(entry);
    }
    writeElsewhere(common(), pl::Value(excluded), "ExcludedItem");
    writeElsewhere(common(), pl::Value(true), "InArchives");
    writeElsewhere(common(), pl::Value("M"), "NonDisinfectAction");
    writeElsewhere(common(),
                   pl::Value(pl::Array{pl::Value("intranet.example.com"), pl::Value("10.0.0.0/8")}),
                   "WebProtectionApprovedSites");
    writeElsewhere(common(), pl::Value(true), "EmailForGUI");
    writeElsewhere(common(), pl::Value("admin@example.com"), "EmailRecipient");
    writeElsewhere(common(), pl::Value("relay.example.com"), "SMTPServerAddr");
    writeElsewhere(common(), pl::Value("Call the help desk on 4455."), "AlertMessage");
    writeElsewhere(update(), pl::Value(240), "UpdateInterval");
    writeElsewhere(update(), pl::Value(true), "SecondaryServer");
    writeElsewhere(update(), pl::Value(1), "PrimaryServerType");
    writeElsewhere(update(), pl::Value("https://updates.example.com/tavrel"), "PrimaryServerURL");
    pl::Value credentials;
    credentials.set("CredentialsUserName", pl::Value(encryptString("updater")));
    credentials.set("CredentialsPassword", pl::Value(encryptString("not shown")));
    writeElsewhere(update(), credentials, "PrimaryServerCredentials");
    writeElsewhere(update(), pl::Value(2), "SecondaryServerType");
    writeElsewhere(update(), pl::Value("\\\\fileserver\\updates"), "SecondaryServerURL");
    QSettings().setValue(kToolbarSelectionKey, GetParam());
    KVQPreferencesWindow window(loop, std::make_shared<Granted>());
    ASSERT_TRUE(waitFor([&] { return window.isAuthorized(); }));
    window.window()->show();
    const QImage image = testing::capture(*window.window());
    QString why;
    ASSERT_TRUE(testing::showsSomething(image, window.window()->size(), &why)) << why.toStdString();
    const QString folder = QStringLiteral(TAVREL_SCREENSHOT_DIR "/preferences");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = QString::fromLatin1(GetParam()).section(QLatin1Char('.'), -1).toLower();
    ASSERT_TRUE(image.save(folder + QStringLiteral("/preferences-") + name + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Panes, PreferencesScreenshotTest,
                         ::testing::Values("com.tavrel.OnAccess", "com.tavrel.AutoUpdate",
                                           "com.tavrel.Logging", "com.tavrel.Nimbrel",
                                           "com.tavrel.WebProtection", "com.tavrel.Messaging"));

} // namespace
} // namespace tavrel::app
