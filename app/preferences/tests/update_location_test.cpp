// The update location editor against a real TavrelConfigD, run as root: the address check, the
// limits as typed, the credential warnings and writes, the proxy sheet and the home edition.
#include "app/preferences/tests/preferences_fixture.h"
#include "app/preferences/tests/secret_exposure.h"
#include "app/preferences/update_location_settings.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/systeminfo/home_edition.h"
#include "platform/log/capture.h"
#include "platform/notify/local_center.h"
#include "platform/plist/atomic_file.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <algorithm>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::UpdatePreferencesTest;

// Both values are encrypted as the stored settings are. The tests compare stored credentials with
// encryptString of the expected text, which works only because equal texts encrypt equally.
pl::Value credentials(std::string_view userName, std::string_view password) {
    return pl::Value(pl::Dictionary{{"CredentialsUserName", pl::Value(encryptString(userName))},
                                    {"CredentialsPassword", pl::Value(encryptString(password))}});
}

// The helpers act on an editor as a user would and then wait for the daemon. Each one that waits
// notes the size of `changes` before it acts and passes it to stored(), so an announcement from an
// earlier step cannot end the wait.
class UpdateLocationTest : public UpdatePreferencesTest {
  protected:
    // The keychain file goes before the base set-up runs, so nothing started there can find
    // credentials left by an earlier test. Removing a file that does not exist is no error.
    void SetUp() override {
        std::filesystem::remove(paths::resolve(paths::kKVQTavrelKeychainPath));
        UpdatePreferencesTest::SetUp();
    }
    // A key that is not set reads as an empty string, so a missing credential shows up as a failed
    // comparison.
    static std::string storedCredential(const char* key) {
        return update()->stringForKey(key).value_or("");
    }
    // Picks a server kind as the user does; returns once the kind is stored.
    void chooseKind(KVQUpdateLocationSettings& editor, int kind) {
        // A kind that is already chosen returns at once: picking it again changes nothing, and the
        // test would wait for a write that need not come.
        QComboBox* popup = editor.updateLocationPopup();
        if (popup->currentData().toInt() == kind) {
            return;
        }
        const std::size_t from = changes.size();
        popup->setCurrentIndex(popup->findData(kind));
        // QComboBox does not emit activated for an index set by code, so the handler is called
        // directly.
        editor.updateLocationChanged();
        // A failed ASSERT leaves only this helper, not the test that called it, and it compiles
        // only because the helper returns void.
        ASSERT_TRUE(stored("PrimaryServerType", from));
    }
    // Types into a field as the keyboard does.
    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        QTest::keyClicks(field, text);
    }
    // Goes through the clipboard because a length limit must also hold for text that arrives in
    // one piece. The field is cleared first, so the length left afterwards comes from this text
    // alone.
    static void paste(QLineEdit* field, const QString& text) {
        QApplication::clipboard()->setText(text);
        field->clear();
        field->paste();
    }
    // Ends a credentials edit; returns once the daemon announced the write.
    void endCredentials(KVQUpdateLocationSettings& editor) {
        // Taken before the edit ends; taken afterwards, it could already count the announcement
        // being waited for.
        const std::size_t from = changes.size();
        editor.credentialsEdited();
        ASSERT_TRUE(stored("PrimaryServerCredentials", from));
    }
};

// The same address can pass for one kind and fail for another. A share accepts a \\server\share
// name, file and smb but not afp or http; a web server accepts http and https, in lower case only.
// An empty address has its own message, except for the maker's servers, which need no address.
TEST(UpdateLocationAddress, TheCheckFollowsTheServerKind) {
    const QString web =
        QStringLiteral("This is an invalid address for updating from a web server.");
    const QString share =
        QStringLiteral("This is an invalid address for updating from a network volume.");
    const QString empty =
        QStringLiteral("A valid address must be entered for this update location.");
    // These hosts are exactly as long as each kind allows, 2047 for a web server and 255 for a
    // share. The rows that add one more "h" must fail, which fixes the limit to the character.
    const QString host2047(2047, QLatin1Char('h'));
    const QString host255(255, QLatin1Char('h'));
    const struct {
        QString address;
        int kind;
        QString problem; // empty: valid
    } cases[] = {
        {QStringLiteral("\\\\server\\share"), kNetworkShare, {}},
        {QStringLiteral("file:///Volumes/x"), kNetworkShare, {}},
        {QStringLiteral("smb://server/share"), kNetworkShare, {}},
        {QStringLiteral("afp:///x"), kNetworkShare, share},
        {QStringLiteral("http://server/x"), kNetworkShare, share},
        {QStringLiteral("smb://") + host255 + QStringLiteral("/x"), kNetworkShare, {}},
        {QStringLiteral("smb://") + host255 + QStringLiteral("h/x"), kNetworkShare, share},
        {QStringLiteral("ftp://updates.example.com/x"), kHttpServer, web},
        {QStringLiteral("HTTP://updates.example.com/x"), kHttpServer, web},
        {QStringLiteral("http://"), kHttpServer, web},
        {QStringLiteral("https://updates.example.com/a folder/ü"), kHttpServer, {}},
        {QStringLiteral("http://") + host2047, kHttpServer, {}},
        {QStringLiteral("http://") + host2047 + QStringLiteral("h"), kHttpServer, web},
        {QString(), kHttpServer, empty},
        {QString(), kNetworkShare, empty},
        {QString(), kTavrelServers, {}},
    };
    for (const auto& item : cases) {
        QString problem;
        // The return value and the message must agree: true comes with an empty problem, false
        // with the text for that kind.
        EXPECT_EQ(validateServerURL(item.address, item.kind, &problem), item.problem.isEmpty())
            << item.address.left(40).toStdString() << " kind " << item.kind;
        EXPECT_EQ(problem, item.problem) << item.address.left(40).toStdString();
    }
}

// The backslashes of a share name must reach the settings unchanged, not rewritten as a URL. The
// second half checks that overlong text is cut in the field itself, before anything is stored.
TEST_F(UpdateLocationTest, AShareNameIsStoredAsTypedAndLongTextsAreCutAsTyped) {
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    chooseKind(editor, kNetworkShare);
    type(editor.addressField(), QStringLiteral("\\\\server\\share"));
    EXPECT_EQ(editor.addressWarning(), QString());
    std::size_t from = changes.size();
    editor.addressEdited();
    ASSERT_TRUE(stored("PrimaryServerURL", from));
    EXPECT_EQ(storedValue("PrimaryServerURL"), pl::Value("\\\\server\\share"));

    const QString longText = QStringLiteral("http://") + QString(2093, QLatin1Char('a'));
    ASSERT_EQ(longText.size(), 2100);
    const struct {
        QLineEdit* field;
        int kind;
        qsizetype kept;
    } cases[] = {
        {editor.addressField(), kNetworkShare, kMaxShareAddressLength},
        {editor.addressField(), kHttpServer, kMaxHttpAddressLength},
        {editor.usernameField(), kHttpServer, kMaxCredentialLength},
        {editor.passwordField(), kHttpServer, kMaxCredentialLength},
    };
    for (const auto& item : cases) {
        // The limit of the address field follows the server kind, so the kind is chosen before the
        // paste; the first two rows use the same field with different limits.
        chooseKind(editor, item.kind);
        paste(item.field, longText);
        EXPECT_EQ(item.field->text().size(), item.kept) << item.kind;
    }
}

// The credentials are written before the editor is built, so it opens with them stored. The
// password field itself may be empty without a warning, because a stored password counts as
// present.
TEST_F(UpdateLocationTest, OnlyTheMakersServersWarnOfAMissingUserNameOrPassword) {
    writeElsewhere(update(), credentials("user", "secret"), "PrimaryServerCredentials");
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    ASSERT_EQ(editor.updateLocation(), kTavrelServers);
    EXPECT_EQ(editor.usernameWarning(), QString());
    EXPECT_EQ(editor.passwordWarning(), QString()) << "a stored password counts";

    // Selecting all and pressing Backspace empties the field by keyboard, so the warning has to
    // follow the edit without credentialsEdited being called.
    editor.usernameField()->selectAll();
    QTest::keyClick(editor.usernameField(), Qt::Key_Backspace);
    EXPECT_FALSE(editor.usernameIsValid());
    EXPECT_EQ(editor.usernameWarning(),
              "A username and password are required to retrieve updates from Tavrel.");

    // The requirement belongs to the server kind: with a web server chosen, the warning goes and
    // the user name counts as valid.
    chooseKind(editor, kHttpServer);
    EXPECT_EQ(editor.usernameWarning(), QString());
    EXPECT_TRUE(editor.usernameIsValid());
}

// The spaces at the ends are dropped, but the one inside "s3cret pass" stays. The first editor
// lives in its own block, so the second has only the stored settings to fill itself from and
// nothing left over from typing.
TEST_F(UpdateLocationTest, TypedCredentialsAreStoredTrimmedAndTheirPasswordIsNeverShown) {
    // Started before the first editor and read at the very end, so it covers what both editors
    // log.
    log::ScopedLogCapture capture;
    {
        KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
        editor.setAuthorization(true);
        type(editor.usernameField(), QStringLiteral(" updater"));
        type(editor.passwordField(), QStringLiteral("s3cret pass "));
        endCredentials(editor);
        EXPECT_EQ(storedCredential("PrimaryServerUserName"), encryptString("updater"));
        EXPECT_EQ(storedCredential("PrimaryServerPassword"), encryptString("s3cret pass"));
        // What is typed cannot be copied out of the field.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        // The clipboard holds a marker first: finding "before" still there shows that copy() put
        // nothing on it, neither the password nor its masking characters.
        editor.passwordField()->selectAll();
        editor.passwordField()->copy();
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    }

    KVQUpdateLocationSettings reopened(UpdateLocationType::Primary);
    reopened.setAuthorization(true);
    EXPECT_EQ(reopened.usernameField()->text(), QStringLiteral("updater"));
    EXPECT_EQ(reopened.passwordField()->text(), QString());
    EXPECT_EQ(reopened.passwordField()->placeholderText(), QStringLiteral("Password stored"));
    EXPECT_EQ(reopened.passwordField()->echoMode(), QLineEdit::Password);
    // Dragging selected text out would be another way to take the password from the field.
    EXPECT_FALSE(reopened.passwordField()->dragEnabled());
    // The encrypted form is searched for as well as the plain one, since neither may appear in a
    // widget. The proxy sheet gets a search of its own, so the check does not depend on the sheet
    // being a child of the view.
    const std::vector<std::string> secrets = {"s3cret pass", encryptString("s3cret pass")};
    EXPECT_EQ(testing::exposedSecret(reopened.view(), secrets), std::string());
    EXPECT_EQ(testing::exposedSecret(reopened.proxySheet(), secrets), std::string());

    // Only the user name changes: the stored password goes back untouched.
    reopened.usernameField()->selectAll();
    // type() adds to what the field holds; the selection made just before is what lets "other"
    // replace "updater".
    type(reopened.usernameField(), QStringLiteral("other"));
    endCredentials(reopened);
    EXPECT_EQ(storedCredential("PrimaryServerUserName"), encryptString("other"));
    EXPECT_EQ(storedCredential("PrimaryServerPassword"), encryptString("s3cret pass"));

    // A new password replaces it.
    type(reopened.passwordField(), QStringLiteral("n3w"));
    // The hint about a stored password goes as soon as a new one is typed, before the edit is
    // ended and written.
    EXPECT_EQ(reopened.passwordField()->placeholderText(), QString());
    endCredentials(reopened);
    EXPECT_EQ(storedCredential("PrimaryServerPassword"), encryptString("n3w"));

    // No captured line may hold the first password, its encrypted form or the replacement
    // password.
    for (const std::string& line : capture.messages()) {
        for (const std::string& secret : {secrets[0], secrets[1], std::string("n3w")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// The editor is already open when the credentials change, and it must follow without being
// reopened or authorized. The placeholder is checked to be empty first, so the later "Password
// stored" can only come from this change.
TEST_F(UpdateLocationTest, ACredentialChangeFromElsewhereKeepsThePasswordOutOfTheField) {
    KVQUpdateLocationSettings editor(UpdateLocationType::Secondary);
    ASSERT_EQ(editor.passwordField()->placeholderText(), QString());
    writeElsewhere(update(), credentials("remote", "fr0m-elsewhere"), "SecondaryServerCredentials");
    EXPECT_EQ(editor.usernameField()->text(), QStringLiteral("remote"));
    EXPECT_EQ(editor.passwordField()->text(), QString());
    EXPECT_EQ(editor.passwordField()->placeholderText(), QStringLiteral("Password stored"));
}

// Starts without a proxy, so choosing the manual one is a real change and Cancel has a different
// value to go back to. The first round cancels, the second writes, and the third opens the sheet
// again on the stored values.
TEST_F(UpdateLocationTest, TheProxySheetWritesOnlyOnItsActionButton) {
    writeElsewhere(update(), pl::Value(kNoProxy), "PrimaryServerProxy");
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    ASSERT_FALSE(editor.proxyButton()->isVisibleTo(editor.view()));
    QComboBox* popup = editor.proxyPopup();

    popup->setCurrentIndex(popup->findData(kManualProxy));
    editor.proxyTypeChanged();
    ASSERT_TRUE(editor.proxySheet()->isVisible());
    EXPECT_EQ(editor.proxySheet()->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(editor.proxyActionButton()->isEnabled()) << "no proxy address yet";
    type(editor.proxyAddressField(), QStringLiteral("proxy.example.com"));
    EXPECT_TRUE(editor.proxyActionButton()->isEnabled());
    // Cancel has to undo the popup as well as close the sheet; otherwise the window would show a
    // manual proxy that was never stored.
    editor.proxyCancelButton()->click();
    EXPECT_FALSE(editor.proxySheet()->isVisible());
    EXPECT_EQ(popup->currentData().toInt(), kNoProxy);
    EXPECT_FALSE(editor.proxyButton()->isVisibleTo(editor.view()));

    popup->setCurrentIndex(popup->findData(kManualProxy));
    editor.proxyTypeChanged();
    ASSERT_TRUE(editor.proxySheet()->isVisible());
    EXPECT_EQ(editor.proxyAddressField()->text(), QString()) << "refilled from the settings";
    type(editor.proxyAddressField(), QStringLiteral("proxy.example.com"));
    // The port is selected so that 3128 replaces what the field holds instead of being added to
    // it.
    editor.proxyPortField()->selectAll();
    type(editor.proxyPortField(), QStringLiteral("3128"));
    type(editor.proxyUsernameField(), QStringLiteral("proxyuser "));
    type(editor.proxyPasswordField(), QStringLiteral("proxypass "));
    const std::size_t from = changes.size();
    editor.proxyActionButton()->click();
    // Only the credentials are waited for. The kind, address and port are read straight
    // afterwards, so this relies on their being stored by the time the credentials are announced.
    ASSERT_TRUE(stored("PrimaryServerProxyCredentials", from));
    EXPECT_EQ(storedValue("PrimaryServerProxy"), pl::Value(kManualProxy));
    EXPECT_EQ(storedValue("PrimaryServerProxyURL"), pl::Value("proxy.example.com"));
    EXPECT_EQ(storedValue("PrimaryServerProxyPort"), pl::Value(3128));
    EXPECT_EQ(storedCredential("PrimaryServerProxyUserName"), encryptString("proxyuser"));
    EXPECT_EQ(storedCredential("PrimaryServerProxyPassword"), encryptString("proxypass"));
    EXPECT_TRUE(editor.proxyButton()->isVisibleTo(editor.view()));

    // Reopened: the stored proxy password stays out of the sheet and goes back untouched.
    editor.proxySettings();
    EXPECT_EQ(editor.proxyPasswordField()->text(), QString());
    EXPECT_EQ(editor.proxyPasswordField()->placeholderText(), QStringLiteral("Password stored"));
    editor.proxyUsernameField()->selectAll();
    type(editor.proxyUsernameField(), QStringLiteral("another"));
    // A new mark, so the announcement from the first save cannot satisfy the second wait.
    const std::size_t again = changes.size();
    editor.actionSettings();
    ASSERT_TRUE(stored("PrimaryServerProxyCredentials", again));
    EXPECT_EQ(storedCredential("PrimaryServerProxyUserName"), encryptString("another"));
    EXPECT_EQ(storedCredential("PrimaryServerProxyPassword"), encryptString("proxypass"));
}

// The two groups differ in one case only: in the home edition with the lock open, the server
// fields stay disabled while the proxy fields are enabled. With the lock closed, both groups are
// disabled in either edition.
TEST_F(UpdateLocationTest, TheHomeEditionLocksTheServerFieldsWhileTheProxyFollowsTheLock) {
    const struct {
        bool home;
        bool authorized;
        bool serverEnabled;
        bool proxyEnabled;
    } cases[] = {
        {false, true, true, true},
        {false, false, false, false},
        {true, true, false, true},
        {true, false, false, false},
    };
    for (const auto& item : cases) {
        // Each round starts without a product description, so a home edition file from an earlier
        // row cannot carry over. The file is then written before the editor is built, so the
        // edition is settled by the time the editor first looks.
        std::filesystem::remove(paths::resolve(paths::kProductDescription));
        if (item.home) {
            ASSERT_TRUE(pl::writeFile(
                paths::resolve(paths::kProductDescription),
                pl::Value(pl::Dictionary{
                    {"GUIDs", pl::Array{pl::Value(std::string(kHomeEditionProductGuid))}}}),
                pl::Format::Xml));
        }
        KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
        editor.setAuthorization(item.authorized);
        const std::string what = std::string(item.home ? "home" : "standard") +
                                 (item.authorized ? ", authorized" : ", locked");
        // The list type is spelled out because the popup and the fields have different pointer
        // types, from which a braced list cannot deduce a common one.
        for (QWidget* server :
             std::initializer_list<QWidget*>{editor.updateLocationPopup(), editor.addressField(),
                                             editor.usernameField(), editor.passwordField()}) {
            EXPECT_EQ(server->isEnabled(), item.serverEnabled) << what;
        }
        for (QWidget* proxy : std::initializer_list<QWidget*>{
                 editor.proxyPopup(), editor.proxyAddressField(), editor.proxyPortField(),
                 editor.proxyUsernameField(), editor.proxyPasswordField()}) {
            EXPECT_EQ(proxy->isEnabled(), item.proxyEnabled) << what;
        }
        // These two stay enabled in all four cases, so the sheet can be opened and closed even
        // where its fields cannot be edited.
        EXPECT_TRUE(editor.proxyButton()->isEnabled()) << what;
        EXPECT_TRUE(editor.proxyCancelButton()->isEnabled()) << what;
    }
}

// Starts with a web server, so choosing the maker's servers really hides the row. The view's
// height, the notification and the observer must all tell of the same change.
TEST_F(UpdateLocationTest, TheMakersServersHideTheAddressRowAndTellTheNewHeight) {
    writeElsewhere(update(), pl::Value(kHttpServer), "PrimaryServerType");
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    // If the two heights were equal, the height checks below could not tell a resized view from an
    // untouched one.
    ASSERT_LT(editor.panelHeightTavrel(), editor.panelHeightNetwork());
    EXPECT_EQ(editor.view()->height(), editor.panelHeightNetwork());
    std::vector<double> heights;
    std::vector<int> chosen;
    auto observer = notify::LocalNotificationCenter::defaultCenter().addObserver(
        kUpdateLocationViewResized, &editor, [&](const notify::LocalNotification& notice) {
            // A height that is not a real number is recorded as -1, which makes the comparison
            // below fail instead of being skipped.
            heights.push_back(notice.userInfo.at(kUpdateLocationViewHeight).ifReal().value_or(-1));
        });
    editor.setUpdateLocationObserver([&](int kind) { chosen.push_back(kind); });

    chooseKind(editor, kTavrelServers);
    // chooseKind waits for the stored kind, not for the resize notice, so the notice gets a wait
    // of its own.
    ASSERT_TRUE(waitFor([&] { return !heights.empty(); }));
    // Comparing the whole list also checks that one choice sends exactly one notice.
    EXPECT_EQ(heights, std::vector<double>{double(editor.panelHeightTavrel())});
    EXPECT_FALSE(editor.addressField()->isVisibleTo(editor.view()));
    EXPECT_EQ(editor.view()->height(), editor.panelHeightTavrel());

    chooseKind(editor, kNetworkShare);
    EXPECT_EQ(heights.back(), double(editor.panelHeightNetwork()));
    EXPECT_TRUE(editor.addressField()->isVisibleTo(editor.view()));
    // The observer is called once for each choice, in order, with the kind that was chosen.
    EXPECT_EQ(chosen, (std::vector<int>{kTavrelServers, kNetworkShare}));
    EXPECT_EQ(editor.updateLocation(), kNetworkShare);
}

// The kind, address, proxy and port are first set to values other than the defaults, so each of
// the four controls has to change for the test to pass. The credentials are no part of the
// defaults and must survive.
TEST_F(UpdateLocationTest, RestoredDefaultsReachTheControlsAndKeepTheCredentials) {
    writeElsewhere(update(), pl::Value(kHttpServer), "SecondaryServerType");
    writeElsewhere(update(), pl::Value("http://updates.example.com"), "SecondaryServerURL");
    writeElsewhere(update(), pl::Value(kNoProxy), "SecondaryServerProxy");
    writeElsewhere(update(), pl::Value(3128), "SecondaryServerProxyPort");
    writeElsewhere(update(), credentials("kept", "kept-password"), "SecondaryServerCredentials");
    KVQUpdateLocationSettings editor(UpdateLocationType::Secondary);
    editor.setAuthorization(true);
    ASSERT_EQ(editor.addressField()->text(), QStringLiteral("http://updates.example.com"));
    editor.restoreDefaults();
    // The four controls are checked together within one wait, since their changes need not arrive
    // at the same moment.
    ASSERT_TRUE(waitFor([&] {
        return editor.updateLocationPopup()->currentData().toInt() == kTavrelServers &&
               editor.addressField()->text().isEmpty() &&
               editor.proxyPopup()->currentData().toInt() == kSystemProxy &&
               editor.proxyPortField()->text() == QStringLiteral("8080");
    }));
    EXPECT_EQ(editor.usernameField()->text(), QStringLiteral("kept"));
    EXPECT_EQ(storedCredential("SecondaryServerPassword"), encryptString("kept-password"));
}

// Everything is typed while the daemon still runs and it is stopped just before the two writes, so
// both of them fail. The capture starts after the stop and holds only what is logged from then on.
TEST_F(UpdateLocationTest, WriteFailuresAreLoggedWithTheEditorsTexts) {
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    editor.proxySettings();
    type(editor.proxyAddressField(), QStringLiteral("proxy.example.com"));
    type(editor.passwordField(), QStringLiteral("typed-secret"));
    stopConfigDaemon();
    log::ScopedLogCapture capture;
    editor.actionSettings();
    editor.credentialsEdited();
    const std::vector<std::string> logged = capture.messages();
    // The messages are matched as whole lines. The sheet's failure is logged under "proxy", the
    // credentials' under their settings key.
    for (const char* expected :
         {"Error occurred setting local setting: proxy",
          "Error occurred setting local setting: PrimaryServerCredentials"}) {
        EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end()) << expected;
    }
    // A failed write must not put the value it could not store into the log.
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find("typed-secret"), std::string::npos) << line;
    }
}

} // namespace
} // namespace tavrel::app
