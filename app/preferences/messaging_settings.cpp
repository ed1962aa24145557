/*
 * Builds the messaging pane and keeps its widgets in step with the common settings and one
 * preference in QSettings. Typing in an address field only runs the check that shows or hides its
 * warning sign; the end of the edit runs the check again and writes the text if it passes. Changes
 * made elsewhere arrive in globalSettingModified, which reads the value again and refills the
 * widget. Filling a widget from code raises none of the signals connected here, so the refill has
 * to repeat the check or the layout update itself.
 */
#include "app/preferences/messaging_settings.h"

#include "app/preferences/messaging_fields.h"
#include "foundation/settingsclient/common_settings.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QSettings>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

// This key and kEmailForVG carry the one choice of the "Send email alerts" box: sendEmailChanged
// writes both, and a change of either refreshes the box.
const std::string kEmailForGUI{commonsettings::kEmailForGUIKey};
const std::string kEmailForVG{commonsettings::kEmailForVGKey};
const std::string kEmailNotifType{commonsettings::kEmailNotifTypeKey};
const std::string kEmailRecipient{commonsettings::kEmailRecipientKey};
const std::string kEmailRecipientList{commonsettings::kEmailRecipientListKey};
const std::string kSMTPServerAddr{commonsettings::kSMTPServerAddrKey};
const std::string kSMTPServerPort{commonsettings::kSMTPServerPortKey};
const std::string kEmailSender{commonsettings::kEmailSenderKey};
// Stored as text: "V" ticks the alert box, and anything else, or no value, clears it. The pane
// writes "N" for a cleared box.
const std::string kAlertType{commonsettings::kAlertTypeKey};
constexpr const char* kAlertMessage = "AlertMessage";
// The pane has always logged its end-of-edit write failures with the reading text; log readers
// match it.
constexpr std::string_view kEditWriteFailure = "Error occurred getting global setting: ";

// An absent setting and one that is not a string both come out as an empty string, so callers
// handle a single case.
QString stringOf(const std::optional<pl::Value>& value) {
    const std::string* string = value ? value->ifString() : nullptr;
    return string != nullptr ? QString::fromStdString(*string) : QString();
}

} // namespace

// The order of the steps matters: the widgets have to exist before they are connected and filled,
// and the last step leaves the pane locked until setAuthorization is called with true.
KVQMessagingSettings::KVQMessagingSettings() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("MessagingSettings"));
    view->setFixedWidth(560);
    auto* layout = new QVBoxLayout(view);

    sendEmail_ = new QCheckBox(localizedText("Send email alerts"), view);
    layout->addWidget(sendEmail_);
    // Parent of all the mail widgets, so updateLayout can hide the whole group with one call.
    emailSettings_ = new QWidget(view);
    auto* form = new QFormLayout(emailSettings_);
    form->setContentsMargins(22, 0, 0, 0);
    reportType_ = new QComboBox(emailSettings_);
    // The order of the items is tied to the stored value: index 0 is written as "V" and index 1 as
    // "A". Reordering them would change what existing settings mean.
    reportType_->addItems({localizedText("Threats only"), localizedText("Threats and errors")});
    auto* reportLabel = new QLabel(localizedText("Report:"), emailSettings_);
    labels_.push_back(reportLabel);
    form->addRow(reportLabel, reportType_);
    // Adds a row with a field and its hidden warning sign, fills the caller's warning pointer and
    // returns the field. The label also goes into labels_, through which setAuthorization reaches
    // it.
    const auto addField = [&](const char* title, int maxLength, QLabel** warning) {
        auto* field = new QLineEdit(emailSettings_);
        field->setMaxLength(maxLength);
        *warning = new QLabel(QStringLiteral("\u26a0"), emailSettings_);
        (*warning)->setVisible(false);
        auto* row = new QHBoxLayout;
        row->addWidget(field);
        row->addWidget(*warning);
        auto* label = new QLabel(localizedText(title), emailSettings_);
        labels_.push_back(label);
        form->addRow(label, row);
        return field;
    };
    recipients_ = addField("Recipients:", messaging::kRecipientsMaxLength, &recipientWarning_);
    server_ = addField("Outgoing mail server:", messaging::kServerMaxLength, &serverWarning_);
    sender_ = addField("Sender:", messaging::kSenderMaxLength, &senderWarning_);
    layout->addWidget(emailSettings_);

    displayAlert_ = new QCheckBox(localizedText("Show an alert when a threat is found"), view);
    layout->addWidget(displayAlert_);
    customMessage_ = new QWidget(view);
    auto* messageLayout = new QFormLayout(customMessage_);
    messageLayout->setContentsMargins(22, 0, 0, 0);
    message_ = new QLineEdit(customMessage_);
    message_->setMaxLength(messaging::kAlertMessageMaxLength);
    auto* messageLabel = new QLabel(localizedText("Extra message:"), customMessage_);
    labels_.push_back(messageLabel);
    messageLayout->addRow(messageLabel, message_);
    layout->addWidget(customMessage_);

    threatWarning_ = new QCheckBox(localizedText("Warn before cleaning up threats"), view);
    showMenuIcon_ = new QCheckBox(localizedText("Show the icon in the system tray"), view);
    // Until the agent answers: it shows its icon unless the user hid it.
    showMenuIcon_->setChecked(true);
    layout->addWidget(threatWarning_);
    layout->addWidget(showMenuIcon_);
    layout->addStretch();
    setView(view);

    QObject::connect(sendEmail_, &QCheckBox::clicked, view, [this] { sendEmailChanged(); });
    // activated is raised by the user's choice alone. currentIndexChanged would also follow
    // setCurrentIndex and write a value that had just been read.
    QObject::connect(reportType_, &QComboBox::activated, view,
                     [this] { emailReportTypeChanged(); });
    QObject::connect(displayAlert_, &QCheckBox::clicked, view, [this] { displayAlertChanged(); });
    QObject::connect(threatWarning_, &QCheckBox::clicked, view, [this] { threatWarningChanged(); });
    // textEdited follows each change the user makes and only updates the warning; writing waits
    // for editingFinished, so half-typed addresses are not stored.
    QObject::connect(recipients_, &QLineEdit::textEdited, view,
                     [this] { validateRecipientField(); });
    QObject::connect(server_, &QLineEdit::textEdited, view, [this] { validateServerField(); });
    QObject::connect(sender_, &QLineEdit::textEdited, view, [this] { validateSenderField(); });
    QObject::connect(recipients_, &QLineEdit::editingFinished, view,
                     [this] { recipientsEdited(); });
    QObject::connect(server_, &QLineEdit::editingFinished, view, [this] { serverEdited(); });
    QObject::connect(sender_, &QLineEdit::editingFinished, view, [this] { senderEdited(); });
    QObject::connect(message_, &QLineEdit::editingFinished, view, [this] { messageEdited(); });
    setInitialValues();
    setAuthorization(false);
}

QString KVQMessagingSettings::name() const {
    checkThread();
    return localizedText("Messaging");
}

// Fills every widget first, then runs the checks on the text now shown, so an empty server or
// sender has its warning from the start. updateLayout comes last because it depends on the state
// of two boxes.
void KVQMessagingSettings::setInitialValues() {
    checkThread();
    sendEmail_->setCheckState(
        cellStateValueForBool(readBool(SettingsDomain::Common, kEmailForGUI).value_or(false)));
    reportType_->setCurrentIndex(messaging::emailNotificationStringToValue(
        stringOf(readSetting(SettingsDomain::Common, kEmailNotifType))));
    showRecipients();
    showString(server_, kSMTPServerAddr);
    showString(sender_, kEmailSender);
    displayAlert_->setCheckState(cellStateValueForBool(
        stringOf(readSetting(SettingsDomain::Common, kAlertType)) == QLatin1String("V")));
    showString(message_, kAlertMessage);
    // Read from QSettings, not from the common settings; with nothing stored there the warning is
    // on.
    threatWarning_->setCheckState(
        cellStateValueForBool(QSettings().value(kShowCleanupWarningDefault, true).toBool()));
    validateRecipientField();
    validateServerField();
    validateSenderField();
    updateLayout();
}

// Two settings feed one field: the recipient "a@x" and the list "b@y", "c@z" show as "a@x, b@y,
// c@z". recipientsEdited takes the text apart again.
void KVQMessagingSettings::showRecipients() {
    recipients_->setText(messaging::recipientText(
        stringOf(readSetting(SettingsDomain::Common, kEmailRecipient)),
        stringsOf(readSetting(SettingsDomain::Common, kEmailRecipientList).value_or(pl::Value()))));
}

// An absent setting empties the field, so a field with a check has to be validated afterwards.
void KVQMessagingSettings::showString(QLineEdit* field, const std::string& key) {
    field->setText(stringOf(readSetting(SettingsDomain::Common, key)));
}

// The check's text is both the tool tip and the verdict. Passing text clears the old tip and hides
// the sign; the returned bool lets the edit handlers decide whether to write.
bool KVQMessagingSettings::checkField(QLineEdit* field, QLabel* warning,
                                      QString (*check)(const QString&)) {
    const QString problem = check(field->text());
    warning->setToolTip(problem);
    warning->setVisible(!problem.isEmpty());
    return problem.isEmpty();
}

bool KVQMessagingSettings::validateRecipientField() {
    return checkField(recipients_, recipientWarning_, messaging::recipientsProblem);
}

bool KVQMessagingSettings::validateServerField() {
    return checkField(server_, serverWarning_, messaging::serverProblem);
}

bool KVQMessagingSettings::validateSenderField() {
    return checkField(sender_, senderWarning_, messaging::senderProblem);
}

// Has to run after each change of either box, by the user or from a setting. Visibility comes
// before the fit, because a Qt layout leaves no room for hidden widgets and the size would
// otherwise be that of the old state.
void KVQMessagingSettings::updateLayout() {
    emailSettings_->setVisible(sendEmail_->checkState() != Qt::Unchecked);
    customMessage_->setVisible(displayAlert_->checkState() != Qt::Unchecked);
    fitViewToLayout();
}

// Stores the text as UTF-8 in the Common domain; failureText is handed on to writeSetting.
void KVQMessagingSettings::writeString(const std::string& key, const QString& text,
                                       std::string_view failureText) {
    writeSetting(SettingsDomain::Common, pl::Value(text.toStdString()), key, failureText);
}

// The dependent fields appear or vanish before the writes, so the layout follows the box whatever
// becomes of them.
void KVQMessagingSettings::sendEmailChanged() {
    checkThread();
    updateLayout();
    const bool on = boolValueForCellState(sendEmail_->checkState());
    writeSetting(SettingsDomain::Common, pl::Value(on), kEmailForGUI);
    writeSetting(SettingsDomain::Common, pl::Value(on), kEmailForVG);
}

void KVQMessagingSettings::emailReportTypeChanged() {
    checkThread();
    // The combo box index serves directly as the tag that the converter expects.
    writeString(kEmailNotifType,
                messaging::emailNotificationValueToString(reportType_->currentIndex()));
}

void KVQMessagingSettings::displayAlertChanged() {
    checkThread();
    updateLayout();
    writeString(kAlertType, displayAlert_->checkState() == Qt::Unchecked ? QStringLiteral("N")
                                                                         : QStringLiteral("V"));
}

// This choice goes to QSettings and not through writeSetting, which is why the box stays usable
// while the pane is locked.
void KVQMessagingSettings::threatWarningChanged() {
    checkThread();
    QSettings().setValue(kShowCleanupWarningDefault,
                         boolValueForCellState(threatWarning_->checkState()));
}

void KVQMessagingSettings::recipientsEdited() {
    checkThread();
    // Refused text stays in the field with its warning, and both recipient settings keep their
    // earlier values.
    if (!validateRecipientField()) {
        return;
    }
    const QStringList parts = messaging::splitRecipients(recipients_->text());
    // The first part goes to the single-recipient setting and the rest to the list: "a@x, b@y,
    // c@z" stores "a@x", then "b@y" and "c@z".
    writeString(kEmailRecipient, parts.value(0), kEditWriteFailure);
    pl::Array others;
    for (const QString& part : parts.mid(1)) {
        others.emplace_back(part.toStdString());
    }
    // With a single recipient the array is empty and is written all the same; without that, the
    // recipients of an earlier, longer list would remain.
    writeSetting(SettingsDomain::Common, pl::Value(std::move(others)), kEmailRecipientList,
                 kEditWriteFailure);
}

void KVQMessagingSettings::serverEdited() {
    checkThread();
    if (validateServerField()) {
        // Blanks around the name are dropped for storing only: " mail.x " is written as "mail.x",
        // and the field itself is not changed here.
        writeString(kSMTPServerAddr, server_->text().trimmed(), kEditWriteFailure);
    }
}

// Works as serverEdited does, but the check also refuses commas, control characters and angle
// brackets, so a sender that fails it is not stored.
void KVQMessagingSettings::senderEdited() {
    checkThread();
    if (validateSenderField()) {
        writeString(kEmailSender, sender_->text().trimmed(), kEditWriteFailure);
    }
}

void KVQMessagingSettings::messageEdited() {
    checkThread();
    // The cleaned text goes back into the field first, so what is shown is what is written. There
    // is no check here: an empty message is valid and clears the stored one.
    message_->setText(messaging::cleanedAlertMessage(message_->text()));
    writeString(kAlertMessage, message_->text(), kEditWriteFailure);
}

// A box with a dependent group needs updateLayout after its refill, and an address field needs its
// check. Keys that no branch names are ignored.
void KVQMessagingSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kEmailForGUI || key == kEmailForVG) {
        // Reads the key that was reported, so the box shows the state of whichever of the two
        // changed last.
        sendEmail_->setCheckState(
            cellStateValueForBool(readBool(SettingsDomain::Common, key).value_or(false)));
        updateLayout();
    } else if (key == kEmailNotifType) {
        reportType_->setCurrentIndex(messaging::emailNotificationStringToValue(
            stringOf(readSetting(SettingsDomain::Common, key))));
    } else if (key == kEmailRecipient || key == kEmailRecipientList) {
        // Either key rebuilds the whole field, since its text is made of both settings.
        showRecipients();
        validateRecipientField();
    } else if (key == kSMTPServerAddr) {
        showString(server_, kSMTPServerAddr);
        validateServerField();
    } else if (key == kEmailSender) {
        showString(sender_, kEmailSender);
        validateSenderField();
    } else if (key == kAlertType) {
        displayAlert_->setCheckState(cellStateValueForBool(
            stringOf(readSetting(SettingsDomain::Common, key)) == QLatin1String("V")));
        updateLayout();
    } else if (key == kAlertMessage) {
        showString(message_, kAlertMessage);
    }
}

// Covers the controls that write common settings, along with their warning signs and labels. A new
// control of that kind has to be added to the list, or it can be used while the pane is locked.
void KVQMessagingSettings::setAuthorization(bool authorized) {
    checkThread();
    for (QWidget* control :
         {static_cast<QWidget*>(sendEmail_), static_cast<QWidget*>(reportType_),
          static_cast<QWidget*>(recipients_), static_cast<QWidget*>(server_),
          static_cast<QWidget*>(sender_), static_cast<QWidget*>(recipientWarning_),
          static_cast<QWidget*>(serverWarning_), static_cast<QWidget*>(senderWarning_),
          static_cast<QWidget*>(displayAlert_), static_cast<QWidget*>(message_)}) {
        control->setEnabled(authorized);
    }
    for (QLabel* label : labels_) {
        setControlTextEnabled(label, authorized);
    }
    // Changes only the user's own preference, so the lock does not apply to it.
    threatWarning_->setEnabled(true);
    showMenuIcon_->setEnabled(true);
}

void KVQMessagingSettings::restoreDefaults() {
    checkThread();
    // The server port is restored with the rest although the pane has no field for it.
    restoreSettings(SettingsDomain::Common,
                    {kEmailForGUI, kEmailForVG, kEmailNotifType, kEmailRecipient,
                     kEmailRecipientList, kSMTPServerAddr, kSMTPServerPort, kEmailSender,
                     kAlertType, kAlertMessage},
                    name());
    // This preference is outside the common settings, so restoreSettings does not reach it. The
    // value and the box are set by hand, to the same default that setInitialValues uses.
    QSettings().setValue(kShowCleanupWarningDefault, true);
    threatWarning_->setCheckState(Qt::Checked);
}

} // namespace tavrel::app
