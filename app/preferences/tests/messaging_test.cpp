// The Messaging pane against a real TavrelConfigD.
#include "app/preferences/messaging_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "desktop/testsupport/settable_right.h"
#include "platform/log/capture.h"

#include <algorithm>
#include <array>
#include <functional>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// Follows the messaging settings from the fields to the daemon and back, and the window as groups
// of controls come and go. An accepted edit is stored under its key and can be reloaded into the
// field; a refused one sets a warning and leaves the stored value alone. Changes by other clients
// and a return to defaults have to reach the controls as well. typeAndEnd bundles the usual steps:
// note the change count, type, end the edit, wait for the key. One setting, the threat warning,
// lives in QSettings instead.
class MessagingPaneTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
    // Gives a default-constructed value when there is no answer, so a comparison with a real value
    // fails instead of crashing.
    static pl::Value storedValue(const char* key) {
        return common()->objectForKeyIfAnswered(key).value_or(pl::Value());
    }
    static pl::Value strings(std::initializer_list<const char*> entries) {
        pl::Array array;
        for (const char* entry : entries) {
            array.emplace_back(entry);
        }
        return pl::Value(std::move(array));
    }
    // Types `text` into the field and ends the edit; true when `key` was stored.
    bool typeAndEnd(QLineEdit* field, const QString& text, void (KVQMessagingSettings::*end)(),
                    KVQMessagingSettings& pane, const char* key) {
        // Taken before typing, so that an earlier change to the same key cannot satisfy the wait.
        const std::size_t from = changes.size();
        field->setText(text);
        // setText does not emit textEdited, which Qt keeps for typing by the user, so the test
        // emits it itself.
        emit field->textEdited(text);
        (pane.*end)();
        return stored(key, from);
    }
};

TEST_F(MessagingPaneTest, EditsAreStoredAsTheirKeysNeed) {
    KVQMessagingSettings pane;
    pane.setAuthorization(true);
    // The rows share one pane and run in order. The recipient rows wait for EmailRecipientList,
    // which holds the addresses after the first: three typed addresses store two there, and a
    // trailing comma stores one empty string.
    const struct {
        const char* what;
        QLineEdit* field;
        void (KVQMessagingSettings::*end)();
        const char* typed;
        const char* key;
        pl::Value value;
        const char* shown;
    } cases[] = {
        {"three recipients", pane.recipientField(), &KVQMessagingSettings::recipientsEdited,
         "a@x.com, b@x.com, c@x.com", "EmailRecipientList", strings({"b@x.com", "c@x.com"}),
         "a@x.com, b@x.com, c@x.com"},
        {"a trailing comma", pane.recipientField(), &KVQMessagingSettings::recipientsEdited,
         "a@x.com,", "EmailRecipientList", strings({""}), "a@x.com, "},
        {"collapsed blanks", pane.messageField(), &KVQMessagingSettings::messageEdited,
         "  Call  the   desk.", "AlertMessage", pl::Value("Call the desk."), "Call the desk."},
        {"a server", pane.serverField(), &KVQMessagingSettings::serverEdited, "smtp.example.com ",
         "SMTPServerAddr", pl::Value("smtp.example.com"), "smtp.example.com"},
    };
    for (const auto& item : cases) {
        ASSERT_TRUE(typeAndEnd(item.field, QString::fromUtf8(item.typed), item.end, pane, item.key))
            << item.what;
        EXPECT_EQ(storedValue(item.key), item.value) << item.what;
        // Loading the fields again replaces the typed text with what the stored value gives, so
        // the next check covers the round trip and not just the text left in the field.
        pane.setInitialValues();
        EXPECT_EQ(item.field->text(), QString::fromUtf8(item.shown)) << item.what;
    }
    // Both recipient rows begin with the same address, which is kept under its own key.
    EXPECT_EQ(storedValue("EmailRecipient"), pl::Value("a@x.com"));
}

TEST_F(MessagingPaneTest, RefusedFieldsWarnAndWriteNothing) {
    // All three keys get a value before the pane exists, so each refused edit has something it
    // could wrongly overwrite.
    writeElsewhere(common(), pl::Value("relay.example.com"), "SMTPServerAddr");
    writeElsewhere(common(), pl::Value("av@example.com"), "EmailSender");
    writeElsewhere(common(), pl::Value("admin@example.com"), "EmailRecipient");
    KVQMessagingSettings pane;
    pane.setAuthorization(true);
    const struct {
        QLineEdit* field;
        void (KVQMessagingSettings::*end)();
        QString (KVQMessagingSettings::*warning)() const;
        const char* typed;
        const char* key;
        const char* kept;
        const char* warningText;
    } cases[] = {
        {pane.senderField(), &KVQMessagingSettings::senderEdited,
         &KVQMessagingSettings::senderWarning, "a@x.com, b@x.com", "EmailSender", "av@example.com",
         "Sender field cannot contain more than 1 entry."},
        {pane.serverField(), &KVQMessagingSettings::serverEdited,
         &KVQMessagingSettings::serverWarning, "", "SMTPServerAddr", "relay.example.com",
         "These settings do not take effect until the recipient and the outgoing email server "
         "are set."},
        {pane.recipientField(), &KVQMessagingSettings::recipientsEdited,
         &KVQMessagingSettings::recipientWarning, "a@b\r\nRCPT TO:<c@d>", "EmailRecipient",
         "admin@example.com",
         "An address cannot contain line breaks, control characters, \"<\" or \">\"."},
        {pane.senderField(), &KVQMessagingSettings::senderEdited,
         &KVQMessagingSettings::senderWarning, "a@b\r\nDATA", "EmailSender", "av@example.com",
         "An address cannot contain line breaks, control characters, \"<\" or \">\"."},
    };
    for (const auto& item : cases) {
        item.field->setText(QString::fromUtf8(item.typed));
        emit item.field->textEdited(item.field->text());
        (pane.*item.end)();
        // The warning is read straight after the edit ends, with no wait, because the check needs
        // no answer from the daemon.
        EXPECT_EQ((pane.*item.warning)(), QString::fromUtf8(item.warningText)) << item.typed;
    }
    // A later write through the same connection is stored after any the refused edits sent.
    const std::size_t from = changes.size();
    pane.messageField()->setText(QStringLiteral("x"));
    pane.messageEdited();
    ASSERT_TRUE(stored("AlertMessage", from));
    // The values are compared after the message has been stored, so any write sent by a refused
    // edit would already be visible.
    for (const auto& item : cases) {
        EXPECT_EQ(storedValue(item.key), pl::Value(item.kept)) << item.typed;
    }
}

TEST_F(MessagingPaneTest, ChangesFromElsewhereAndRestoringDefaults) {
    KVQMessagingSettings pane;
    pane.setAuthorization(true);
    // The alert key holds a letter rather than a flag, and "E" leaves the box unticked.
    writeElsewhere(common(), pl::Value("E"), "AlertType");
    EXPECT_EQ(pane.displayAlertCheckbox()->checkState(), Qt::Unchecked) << "\"E\" shows off";
    writeElsewhere(common(), pl::Value(true), "EmailForVG");
    EXPECT_EQ(pane.sendEmailCheckbox()->checkState(), Qt::Checked) << "EmailForVG on elsewhere";
    writeElsewhere(common(), pl::Value("A"), "EmailNotifType");
    // "A" is the second row of the popup, matching tag 1 in the field rules.
    EXPECT_EQ(pane.reportTypePopup()->currentIndex(), 1);

    ASSERT_TRUE(typeAndEnd(pane.recipientField(), QStringLiteral("a@x.com"),
                           &KVQMessagingSettings::recipientsEdited, pane, "EmailRecipient"));
    // This box is kept in QSettings, so its handler's effect can be read at once without waiting
    // for a stored key.
    pane.threatWarningCheckbox()->setCheckState(Qt::Unchecked);
    pane.threatWarningChanged();
    EXPECT_FALSE(QSettings().value(kShowCleanupWarningDefault).toBool());

    // Both kinds of storage now differ from their defaults, the recipient in the daemon and the
    // warning in QSettings, so the restore has to reset each.
    const std::size_t from = changes.size();
    pane.restoreDefaults();
    ASSERT_TRUE(waitForChange("EmailRecipient", from));
    // One more turn of the loop lets the pane take up the change before its fields are read.
    loop.runFor(0s);
    EXPECT_EQ(pane.recipientField()->text(), QString());
    EXPECT_EQ(pane.threatWarningCheckbox()->checkState(), Qt::Checked);
    EXPECT_TRUE(QSettings().value(kShowCleanupWarningDefault).toBool());
}

TEST_F(MessagingPaneTest, TheWindowGrowsAndShrinksWithTheGroups) {
    KVQPreferencesWindow window(loop, std::make_shared<testing::SettableRight>());
    ASSERT_TRUE(window.showPane(kMessagingPane));
    // isVisible is false for the children of a hidden window, so the window has to be on screen
    // before the groups' visibility means anything.
    window.window()->show();
    // The cast is unchecked; it holds because showPane was just asked for the messaging pane.
    auto& pane = static_cast<KVQMessagingSettings&>(*window.currentPane());
    pane.setAuthorization(true);
    QWidget* lowest = pane.showMenuIconCheckbox();
    // The three numbers are the pane's height, the window's height and the position of a control
    // below both groups. Together they show whether the window and the layout moved by the same
    // amount.
    const auto heights = [&] {
        return std::array{pane.view()->height(), window.window()->height(), lowest->y()};
    };
    // A click's writes are stored before the next case, whose writer may be another program.
    const auto click = [&](QCheckBox* box, const char* lastKey) {
        const std::size_t from = changes.size();
        box->click();
        // A failed assertion here leaves this lambda alone, not the whole test; the visibility
        // check after the toggle is what stops the case.
        ASSERT_TRUE(stored(lastKey, from)) << lastKey;
    };
    const struct {
        const char* what;
        QWidget* group;
        std::function<void()> toggle;
    } cases[] = {
        {"e-mail check box", pane.emailSettingsView(),
         [&] { click(pane.sendEmailCheckbox(), "EmailForVG"); }},
        {"alert check box", pane.customMessageView(),
         [&] { click(pane.displayAlertCheckbox(), "AlertType"); }},
        {"e-mail switched elsewhere", pane.emailSettingsView(),
         [&] {
             // Writes the opposite of what is shown now, so the same function serves for both the
             // first toggle and the way back.
             writeElsewhere(common(), pl::Value(!pane.emailSettingsView()->isVisible()),
                            "EmailForGUI");
         }},
    };
    for (const auto& item : cases) {
        const auto before = heights();
        const bool shown = item.group->isVisible();
        item.toggle();
        ASSERT_NE(item.group->isVisible(), shown) << item.what;
        // Negative when the group was visible at the start. If the pane goes from 400 to 460 the
        // difference is 60, and the window and the lowest control must each end up 60 further on
        // as well.
        const int grown = pane.view()->height() - before[0];
        EXPECT_NE(grown, 0) << item.what;
        // The controls below the group move with it once the layout has run.
        ASSERT_TRUE(waitFor([&] {
            return heights() == std::array{before[0] + grown, before[1] + grown, before[2] + grown};
        })) << item.what;
        item.toggle();
        // Toggling twice has to give exactly the starting sizes, otherwise the window would creep
        // with each click.
        ASSERT_TRUE(waitFor([&] { return heights() == before; })) << item.what;
    }
}

TEST_F(MessagingPaneTest, WriteFailuresAreLoggedWithTheirTexts) {
    KVQMessagingSettings pane;
    pane.setAuthorization(true);
    // The daemon stops after the pane has been built, so the pane starts with loaded values and it
    // is the later edits that meet the missing service.
    stopConfigDaemon();
    log::ScopedLogCapture capture;
    pane.messageField()->setText(QStringLiteral("x"));
    pane.messageEdited();
    pane.sendEmailCheckbox()->setCheckState(Qt::Checked);
    pane.sendEmailChanged();
    const std::vector<std::string> logged = capture.messages();
    // The texts are compared whole and differ by control: the message edit logs "getting", the
    // e-mail box "setting". Each is looked for anywhere in the log, so other messages and their
    // order do not matter.
    for (const char* expected : {"Error occurred getting global setting: AlertMessage",
                                 "Error occurred setting global setting: EmailForGUI"}) {
        EXPECT_NE(std::find(logged.begin(), logged.end(), expected), logged.end()) << expected;
    }
}

} // namespace
} // namespace tavrel::app
