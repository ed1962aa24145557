// The preferences window on a real X server (Xvfb), unlocked beside a real TavrelConfigD, on the
// on-access (with its clean-up view), AutoUpdate (both locations), logging, live-lookup, messaging
// and web protection panes (the latter on both its tabs), each kept as a PNG file for the
// documentation once it shows something.
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "desktop/testsupport/screenshots.h"
#include "foundation/crypto/kbqcoder.h"

#include <QDir>
#include <QTabWidget>

namespace tavrel::app {
namespace {

using testing::PreferencesTest;

// Grants whatever right is asked for, without any interaction, so the window unlocks by itself.
struct Granted : security::AuthorizationBackend {
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction) override {
        return security::AuthorizationStatus::Success;
    }
};

// The file field is the end of the PNG's name and, without its dashes, also the name of the test
// case.
struct Shot {
    const char* pane;
    int tab; // of the pane's tabs, for a pane that has them
    const char* file;
};

// The fixture already has a base class of its own, so the parameter comes in through
// WithParamInterface instead of TestWithParam.
class PreferencesScreenshotTest : public PreferencesTest,
                                  public ::testing::WithParamInterface<Shot> {};

TEST_P(PreferencesScreenshotTest, PaneOfTheWindow) {
    // The service has to run before the writes below. They fill the settings of several panes
    // whichever one is captured, so each picture starts from the same stored state.
    startConfigDaemon();
    pl::Array excluded;
    for (const char* entry : {"/Users/Shared/Builds/", "/Volumes/Backup/", "/opt/vm/disk.img"}) {
        excluded.emplace_back(entry);
    }
    writeElsewhere(common(), pl::Value(excluded), "ExcludedItem");
    writeElsewhere(common(), pl::Value(true), "InArchives");
    writeElsewhere(common(), pl::Value("M"), "NonDisinfectAction");
    writeElsewhere(common(), pl::Value("/srv/infected"), "NonDisinfectFolder");
    pl::Array sites;
    for (const char* site : {"intranet.example.com", "10.0.0.0/8", "updates.example.org",
                             "192.168.20.0/24", "wiki.example.com"}) {
        sites.emplace_back(site);
    }
    writeElsewhere(common(), pl::Value(std::move(sites)), "WebProtectionApprovedSites");
    writeElsewhere(common(), pl::Value(true), "EmailForGUI");
    writeElsewhere(common(), pl::Value("admin@example.com"), "EmailRecipient");
    writeElsewhere(common(), pl::Value("relay.example.com"), "SMTPServerAddr");
    writeElsewhere(common(), pl::Value("Call the help desk on 4455."), "AlertMessage");
    // 240 minutes is a whole number of hours but not of days, so shownIntervalForMinutes() turns
    // it into 4 hours.
    writeElsewhere(update(), pl::Value(240), "UpdateInterval");
    writeElsewhere(update(), pl::Value(true), "SecondaryServer");
    writeElsewhere(update(), pl::Value(1), "PrimaryServerType");
    writeElsewhere(update(), pl::Value("https://updates.example.com/tavrel"), "PrimaryServerURL");
    // Name and password go through encryptString() first and are then stored together as one value
    // under a single key.
    pl::Value credentials;
    credentials.set("CredentialsUserName", pl::Value(encryptString("updater")));
    credentials.set("CredentialsPassword", pl::Value(encryptString("not shown")));
    writeElsewhere(update(), credentials, "PrimaryServerCredentials");
    writeElsewhere(update(), pl::Value(2), "SecondaryServerType");
    writeElsewhere(update(), pl::Value("smb://fileserver/updates"), "SecondaryServerURL");
    // Set before the window is built, because the window picks its first pane from this saved
    // selection.
    QSettings().setValue(kToolbarSelectionKey, GetParam().pane);
    KVQPreferencesWindow window(loop, std::make_shared<Granted>());
    // Authorization arrives through the event loop; a capture made sooner could show the controls
    // still locked.
    ASSERT_TRUE(waitFor([&] { return window.isAuthorized(); }));
    if (GetParam().tab > 0) {
        // Works only for a pane whose view is itself the tab widget; for another view the cast
        // gives null and the test stops. Tab 0 needs no switch.
        auto* tabs = qobject_cast<QTabWidget*>(window.currentPane()->view());
        ASSERT_NE(tabs, nullptr);
        tabs->setCurrentIndex(GetParam().tab);
    }
    window.window()->show();
    const QImage image = testing::capture(*window.window());
    QString why;
    // Checked before saving, so that a blank capture fails the test and does not replace a good
    // picture.
    ASSERT_TRUE(testing::showsSomething(image, window.window()->size(), &why)) << why.toStdString();
    const QString folder =
        QString::fromUtf8(TAVREL_SCREENSHOT_DIR) + QStringLiteral("/preferences");
    // mkpath() also succeeds when the folder already exists, so repeated runs and the other
    // parameters can share it.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(image.save(folder + QStringLiteral("/preferences-") +
                           QString::fromLatin1(GetParam().file) + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Panes, PreferencesScreenshotTest,
                         ::testing::Values(Shot{"com.tavrel.OnAccess", 0, "onaccess"},
                                           Shot{"com.tavrel.AutoUpdate", 0, "autoupdate"},
                                           Shot{"com.tavrel.Logging", 0, "logging"},
                                           Shot{"com.tavrel.Nimbrel", 0, "nimbrel"},
                                           Shot{"com.tavrel.WebProtection", 0, "webprotection"},
                                           Shot{"com.tavrel.WebProtection", 1,
                                                "webprotection-sites"},
                                           Shot{"com.tavrel.Messaging", 0, "messaging"}),
                         [](const ::testing::TestParamInfo<Shot>& info) {
                             // GoogleTest does not accept a dash in a test name:
                             // "webprotection-sites" becomes "webprotectionsites" here, while the
                             // PNG keeps the dash. The names must still differ once the dashes are
                             // gone.
                             std::string name = info.param.file;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
} // namespace tavrel::app
