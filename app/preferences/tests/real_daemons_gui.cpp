// The preferences window as a user's program beside the real daemons: real_daemons_test.cpp runs
// one of these tests as root, the administrators' group user or the plain user. Each prints what
// it found.
#include "app/preferences/logging_settings.h"
#include "app/preferences/messaging_settings.h"
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/secret_exposure.h"
#include "app/preferences/update_location_settings.h"
#include "clients/scanserver/scan_server_protocol.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/stall_watch.h"
#include "foundation/crypto/kbqcoder.h"
#include "foundation/distantobject/distant_object.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/log/capture.h"
#include "platform/security/polkit_authorization.h"

#include <QApplication>
#include <QClipboard>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

class RealDaemonsGui : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings().clear();
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        window =
            std::make_unique<KVQPreferencesWindow>(loop, security::chooseAuthorizationBackend());
        logging = static_cast<KVQLoggingSettings*>(window->pane("com.tavrel.Logging"));
        onAccess = static_cast<KVQOnAccessSettings*>(window->pane("com.tavrel.OnAccess"));
    }
    void TearDown() override { window.reset(); }

    // Conditions on the daemons are looked at every 20 ms.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
        return loop.runUntil(done, timeout, 20ms);
    }
    static void say(const std::string& what) { std::cout << what << std::endl; }

    RunLoop loop;
    testing::ScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<KVQPreferencesWindow> window;
    KVQLoggingSettings* logging = nullptr;
    KVQOnAccessSettings* onAccess = nullptr;
};

// What a person does in Preferences while the test holds the settings daemon stopped: the loop's
// longest gap and wait over each action and the half second after it is printed for the test to
// judge.
TEST(StoppedSettingsDaemonGui, ActionsKeepTheLoopTurning) {
    RunLoop loop;
    DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
    std::unique_ptr<KVQPreferencesWindow> window;
    std::vector<testing::ReplayedAction> actions = {
        {"open Preferences",
         [&] {
             window = std::make_unique<KVQPreferencesWindow>(
                 loop, security::chooseAuthorizationBackend());
             window->window()->show();
         }},
    };
    for (const char* identifier :
         {"com.tavrel.OnAccess", "com.tavrel.AutoUpdate", "com.tavrel.Logging",
          "com.tavrel.Messaging", "com.tavrel.Nimbrel", "com.tavrel.AppControl",
          "com.tavrel.DeviceControl", "com.tavrel.WebProtection"}) {
        actions.emplace_back(std::string("show ") + identifier,
                             [&window, identifier] { window->showPane(identifier); });
    }
    actions.emplace_back("tick the archives box", [&] {
        auto* onAccess = static_cast<KVQOnAccessSettings*>(window->pane("com.tavrel.OnAccess"));
        window->showPane("com.tavrel.OnAccess");
        onAccess->archivesCheckbox()->click();
    });
    testing::replayWatchingTheLoop(loop, actions, 500ms);
    std::cout << "the window says it waits: "
              << (window->waitingLabel()->isVisible() ? "yes" : "no") << std::endl;
    window.reset();
    DialogService::setShared(nullptr);
}

// What a person does in the on-access pane while the test holds Vigimon stopped (or not): the
// pane's switch pressed twice and a box ticked, each followed by more than one status poll.
TEST(StoppedVigimonGui, ActionsKeepTheLoopTurning) {
    RunLoop loop;
    DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
    std::unique_ptr<KVQPreferencesWindow> window;
    KVQOnAccessSettings* onAccess = nullptr;
    const std::vector<testing::ReplayedAction> actions = {
        {"open Preferences at the on-access pane",
         [&] {
             window = std::make_unique<KVQPreferencesWindow>(
                 loop, security::chooseAuthorizationBackend());
             window->window()->show();
             window->showPane("com.tavrel.OnAccess");
             onAccess = static_cast<KVQOnAccessSettings*>(window->pane("com.tavrel.OnAccess"));
         }},
        {"press the switch", [&] { onAccess->statusButton()->click(); }},
        {"press the switch again", [&] { onAccess->statusButton()->click(); }},
        {"tick the archives box", [&] { onAccess->archivesCheckbox()->click(); }},
    };
    testing::replayWatchingTheLoop(loop, actions, 1500ms);
    window.reset();
    DialogService::setShared(nullptr);
}

TEST_F(RealDaemonsGui, AdminClearsTheLog) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    ASSERT_TRUE(logging->clearButton()->isEnabled());
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    logging->clearButton()->click();
    ASSERT_TRUE(waitFor([&] { return !dialogs->shown().empty(); }));
    loop.runFor(0s);
    EXPECT_EQ(dialogs->shown().size(), 1u) << "no error alert";
    say("admin cleared the log");
}

// Clear pressed in the Logging pane and confirmed, while the test holds the scan server as it
// chose: the loop's longest gap and wait is printed for the test to judge.
TEST_F(RealDaemonsGui, ClearingTheLogKeepsTheLoopTurning) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    window->window()->show();
    window->showPane("com.tavrel.Logging");
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    testing::replayWatchingTheLoop(
        loop, {{"Clear, then Yes", [&] { logging->clearButton()->click(); }}}, 500ms);
}

TEST_F(RealDaemonsGui, PlainUserStaysLockedAndCannotClear) {
    ASSERT_TRUE(waitFor([&] { return window->authorizationView()->hasReported(); }));
    EXPECT_FALSE(window->isAuthorized());
    EXPECT_FALSE(logging->clearButton()->isEnabled());
    EXPECT_FALSE(onAccess->statusButton()->isEnabled());
    say("plain user locked");
    // Past the lock: the call itself, then a question on the same connection, which the server
    // answers only after it has dealt with the call.
    ScanServerProtocol();
    TavrelDistantObject server(std::string(kScanServerDOName), std::string(kScanServerProtocolName),
                               std::nullopt);
    server.forward("purgeLogFile", {});
    ASSERT_TRUE(server.forwardIfAnswered("shouldDisplayActiveScanAnimationForUID:",
                                         {std::int64_t{::getuid()}}));
    say("direct call made");
}

TEST_F(RealDaemonsGui, RootStopsAndStartsScanning) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusButton()->text(), "Stop Scanning");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return !onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusLabel()->text(), "Off");
    say("stopped: Off");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusLabel()->text(), "On");
    say("started: On");
}

// Alert mail through the Messaging pane: the switch, then the three fields typed and each
// ended with Return, as a person would set them.
TEST_F(RealDaemonsGui, AdminSetsAlertMail) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    auto* messaging = static_cast<KVQMessagingSettings*>(window->pane("com.tavrel.Messaging"));
    ASSERT_NE(messaging, nullptr);
    ASSERT_FALSE(messaging->sendEmailCheckbox()->isChecked());
    messaging->sendEmailCheckbox()->click();
    const struct {
        QLineEdit* field;
        const char* typed;
    } fields[] = {
        {messaging->recipientField(), "first@example.com, second@example.com, third@example.com"},
        {messaging->serverField(), "127.0.0.1"},
        {messaging->senderField(), "antivirus@example.com"},
    };
    for (const auto& item : fields) {
        QTest::keyClicks(item.field, QString::fromUtf8(item.typed));
        QTest::keyClick(item.field, Qt::Key_Return);
    }
    EXPECT_EQ(messaging->recipientWarning(), QString());
    EXPECT_EQ(messaging->serverWarning(), QString());
    EXPECT_EQ(messaging->senderWarning(), QString());
    // Stored once the daemon answers the last of them to another connection.
    KVQGlobalSettingsClient common(kKVQCommonPreferencesServiceName);
    ASSERT_TRUE(waitFor([&] {
        return common.objectForKeyIfAnswered("EmailSender") == pl::Value("antivirus@example.com");
    }));
    say("alert mail set");
}

// The credentials the administrator types, as real_daemons_test.cpp looks for them.
constexpr const char* kTypedUserName = "updater-admin";
constexpr const char* kRenamedUser = "updater-renamed";
constexpr const char* kTypedPassword = "Adm1n-secret";

class UpdateCredentialsGui : public RealDaemonsGui {
  protected:
    void SetUp() override {
        RealDaemonsGui::SetUp();
        ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    }
    void TearDown() override {
        for (const std::string& line : capture.messages()) {
            EXPECT_EQ(line.find(kTypedPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(encryptString(kTypedPassword)), std::string::npos) << line;
        }
        RealDaemonsGui::TearDown();
    }
    // The stored user name has become `userName`, as this user reads it back.
    bool userNameStored(const char* userName) {
        const std::string expected = encryptString(userName);
        return waitFor([&] {
            const auto update =
                std::make_shared<KVQGlobalSettingsClient>(kKVQUpdatePreferencesServiceName);
            return update->stringForKey("PrimaryServerUserName") == expected;
        });
    }
    static void retype(QLineEdit* field, const char* text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, QString::fromUtf8(text));
    }

    log::ScopedLogCapture capture;
};

TEST_F(UpdateCredentialsGui, AdminTypesUpdateCredentials) {
    KVQUpdateLocationSettings editor(UpdateLocationType::Primary);
    editor.setAuthorization(true);
    retype(editor.usernameField(), kTypedUserName);
    retype(editor.passwordField(), (std::string(kTypedPassword) + " ").c_str());
    editor.credentialsEdited();
    ASSERT_TRUE(userNameStored(kTypedUserName));
    say("credentials stored");
}

TEST_F(UpdateCredentialsGui, AdminReopensAndRenamesOnly) {
    // The sheet reads the daemon for a quarter second at most, as the GUI thread may: on a busy
    // machine it can open empty, and the administrator opens it again.
    std::unique_ptr<KVQUpdateLocationSettings> opened;
    ASSERT_TRUE(waitFor([&] {
        opened = std::make_unique<KVQUpdateLocationSettings>(UpdateLocationType::Primary);
        return opened->usernameField()->text().toStdString() == kTypedUserName &&
               opened->passwordField()->placeholderText().toStdString() == "Password stored";
    }));
    KVQUpdateLocationSettings& editor = *opened;
    editor.setAuthorization(true);
    ASSERT_EQ(editor.usernameField()->text().toStdString(), kTypedUserName);
    EXPECT_TRUE(editor.passwordField()->text().isEmpty());
    EXPECT_EQ(editor.passwordField()->placeholderText().toStdString(), "Password stored");
    const std::vector<std::string> secrets = {kTypedPassword, encryptString(kTypedPassword)};
    EXPECT_EQ(testing::exposedSecret(editor.view(), secrets), "");
    QApplication::clipboard()->setText(QStringLiteral("before"));
    editor.passwordField()->selectAll();
    editor.passwordField()->copy();
    editor.passwordField()->cut();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before");
    say("password field shows: [" + editor.passwordField()->text().toStdString() + "] " +
        editor.passwordField()->placeholderText().toStdString());

    retype(editor.usernameField(), kRenamedUser);
    editor.credentialsEdited();
    ASSERT_TRUE(userNameStored(kRenamedUser));
    say("user name changed");
}

} // namespace
} // namespace tavrel::app
