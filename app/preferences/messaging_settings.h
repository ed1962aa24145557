// The Messaging pane: alert mail (whether it is sent, what it reports, to whom, through which
// server, from which sender), the desktop alert and its extra message, and two of the user's own
// switches (the clean-up warning and the menu-bar icon).
//
// A field whose check fails shows its warning and is not written; the rules are
// messaging_fields.h's. The e-mail and message groups show only while their check boxes are on;
// the pane, and the window while the pane is shown, grow and shrink with them. The menu-bar icon
// check box is only placed and kept enabled here: the shell's menu-icon controller drives it.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QComboBox>
#include <QLineEdit>
#include <string>

namespace tavrel::app {

// The user's application default the Quarantine Manager reads before cleaning up.
inline constexpr const char* kShowCleanupWarningDefault = "ShowCleanupWarning";

class KVQMessagingSettings final : public KVQPreferenceSettings {
  public:
    KVQMessagingSettings();

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    void sendEmailChanged();
    void emailReportTypeChanged();
    void displayAlertChanged();
    void threatWarningChanged();
    // The end of an edit of each field.
    void recipientsEdited();
    void serverEdited();
    void senderEdited();
    void messageEdited();

    QCheckBox* sendEmailCheckbox() const { return sendEmail_; }
    QWidget* emailSettingsView() const { return emailSettings_; }
    QWidget* customMessageView() const { return customMessage_; }
    QComboBox* reportTypePopup() const { return reportType_; }
    QLineEdit* recipientField() const { return recipients_; }
    QLineEdit* serverField() const { return server_; }
    QLineEdit* senderField() const { return sender_; }
    QCheckBox* displayAlertCheckbox() const { return displayAlert_; }
    QLineEdit* messageField() const { return message_; }
    QCheckBox* threatWarningCheckbox() const { return threatWarning_; }
    QCheckBox* showMenuIconCheckbox() const { return showMenuIcon_; }
    // The warning shown beside a field, empty when it passes.
    QString recipientWarning() const { return recipientWarning_->toolTip(); }
    QString serverWarning() const { return serverWarning_->toolTip(); }
    QString senderWarning() const { return senderWarning_->toolTip(); }

  private:
    bool checkField(QLineEdit* field, QLabel* warning, QString (*check)(const QString&));
    bool validateRecipientField();
    bool validateServerField();
    bool validateSenderField();
    void showRecipients();
    void showString(QLineEdit* field, const std::string& key);
    void updateLayout();
    void writeString(const std::string& key, const QString& text,
                     std::string_view failureText = kSettingWriteFailure);

    QCheckBox* sendEmail_ = nullptr;
    QWidget* emailSettings_ = nullptr;
    QComboBox* reportType_ = nullptr;
    QLineEdit* recipients_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLineEdit* sender_ = nullptr;
    QLabel* recipientWarning_ = nullptr;
    QLabel* serverWarning_ = nullptr;
    QLabel* senderWarning_ = nullptr;
    QCheckBox* displayAlert_ = nullptr;
    QWidget* customMessage_ = nullptr;
    QLineEdit* message_ = nullptr;
    QCheckBox* threatWarning_ = nullptr;
    QCheckBox* showMenuIcon_ = nullptr;
    std::vector<QLabel*> labels_;
};

} // namespace tavrel::app
