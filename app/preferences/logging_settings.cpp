/*
 * Builds the logging pane's widgets and ties them to the stored settings. A user's edit runs from
 * a widget signal through an action method to writeSetting; a change reported from elsewhere comes
 * in through globalSettingModified, which reads the setting again and refills the widget. The
 * setters used for refilling do not raise the signals connected here, so showing a value does not
 * write it back. Clearing the log goes from a question sheet to a one-way call on the scan server.
 */
#include "app/preferences/logging_settings.h"

#include "app/preferences/file_panels.h"
#include "clients/scanserver/scan_server_protocol.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "foundation/distantobject/distant_object.h"
#include "foundation/settingsclient/common_settings.h"
#include "platform/paths/paths.h"
#include "platform/runloop/serving_thread.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>

namespace tavrel::app {
namespace {

const std::string kLogFilePath{commonsettings::kLogFilePathKey};
const std::string kLogIntoSyslog{commonsettings::kLogIntoSyslogKey};
constexpr const char* kLogFileLimit = "LogFileLimit";
// The same choice as kLogIntoSyslog, held in the Update domain. One check box stands for both, so
// writing and restoring have to cover the two keys.
constexpr const char* kUpdateLogIntoSyslog = "UpdateLogIntoSyslog";
// One millisecond, which the connect rounds up to one clock tick.
constexpr double kPurgeConnectTimeoutSeconds = 0.001;

} // namespace

KVQLoggingSettings::KVQLoggingSettings() {
    // viewLog calls this member at the time of the click, so a function set after construction is
    // the one used.
    openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("LoggingSettings"));
    auto* grid = new QGridLayout(view);
    pathLabel_ = new QLabel(localizedText("Log file:"), view);
    pathField_ = new QLineEdit(view);
    // The path changes through chooseLogFile or a refill by showPath, so the field has no handler
    // for edits.
    pathField_->setReadOnly(true);
    chooseButton_ = new QPushButton(localizedText("Choose…"), view);
    systemLogCheckbox_ = new QCheckBox(localizedText("Also write to the system log"), view);
    limitLabel_ = new QLabel(localizedText("Log size limit:"), view);
    limitField_ = new QLineEdit(view);
    // The upper bound fits the 32-bit int that QIntValidator takes. The field is the validator's
    // parent and deletes it.
    limitField_->setValidator(new QIntValidator(0, 1'000'000'000, limitField_));
    limitHelp_ = new QLabel(localizedText("Megabytes; 0 for no limit."), view);
    clearButton_ = new QPushButton(localizedText("Clear"), view);
    viewButton_ = new QPushButton(localizedText("View"), view);
    grid->addWidget(pathLabel_, 0, 0);
    grid->addWidget(pathField_, 0, 1, 1, 2);
    grid->addWidget(chooseButton_, 0, 3);
    grid->addWidget(systemLogCheckbox_, 1, 1, 1, 3);
    grid->addWidget(limitLabel_, 2, 0);
    grid->addWidget(limitField_, 2, 1);
    grid->addWidget(limitHelp_, 2, 2, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(clearButton_);
    buttons->addWidget(viewButton_);
    grid->addLayout(buttons, 3, 0, 1, 4);
    // Row 4 is empty and takes the spare height of the fixed-size view, which keeps rows 0 to 3
    // together at the top.
    grid->setRowStretch(4, 1);
    view->setFixedSize(560, 190);
    setView(view);

    // With the view as context object, Qt drops these connections when the view is destroyed, so
    // the lambdas are not called after that.
    QObject::connect(chooseButton_, &QPushButton::clicked, view, [this] { chooseLogFile(); });
    QObject::connect(systemLogCheckbox_, &QCheckBox::clicked, view, [this] { logToSystemLog(); });
    QObject::connect(clearButton_, &QPushButton::clicked, view, [this] { clearLog(); });
    QObject::connect(viewButton_, &QPushButton::clicked, view, [this] { viewLog(); });
    QObject::connect(limitField_, &QLineEdit::editingFinished, view,
                     [this] { controlTextDidEndEditing(); });

    // A setting that cannot be read leaves its widget as built: an empty field or a cleared box.
    showPath();
    if (const auto logging = readBool(SettingsDomain::Common, kLogIntoSyslog)) {
        systemLogCheckbox_->setCheckState(cellStateValueForBool(*logging));
    }
    showLimit();
}

QString KVQLoggingSettings::name() const {
    checkThread();
    return localizedText("Logging");
}

// An absent setting keeps the text already shown instead of emptying the field.
void KVQLoggingSettings::showPath() {
    if (const auto path = readSetting(SettingsDomain::Common, kLogFilePath)) {
        pathField_->setText(QString::fromStdString(path->stringOr("")));
    }
}

// QString::number writes plain digits with no group separators, so controlTextDidEndEditing can
// read the text back: 1500 is shown as 1500.
void KVQLoggingSettings::showLimit() {
    if (const auto limit = readSetting(SettingsDomain::Common, kLogFileLimit)) {
        limitField_->setText(QString::number(limit->integerOr(0)));
    }
}

// Labels and the read-only path field go through setControlTextEnabled; the controls that change
// something are enabled or disabled outright. A new control that writes a setting belongs in the
// second list, or it stays usable while the pane is locked.
void KVQLoggingSettings::setAuthorization(bool authorized) {
    checkThread();
    // The casts give the braced list a single element type; a mix of QLabel* and QLineEdit* could
    // not be deduced.
    for (QWidget* widget :
         {static_cast<QWidget*>(pathLabel_), static_cast<QWidget*>(pathField_),
          static_cast<QWidget*>(limitLabel_), static_cast<QWidget*>(limitHelp_)}) {
        setControlTextEnabled(widget, authorized);
    }
    for (QWidget* widget :
         {static_cast<QWidget*>(chooseButton_), static_cast<QWidget*>(systemLogCheckbox_),
          static_cast<QWidget*>(clearButton_), static_cast<QWidget*>(limitField_)}) {
        widget->setEnabled(authorized);
    }
    // Viewing writes no setting and sends the scan server nothing, so it needs no authorization.
    viewButton_->setEnabled(true);
}

// Opens the panel at the current log: "/var/log/a.log" gives the directory "/var/log" and the
// proposed name "a.log". For an empty field QFileInfo answers "." and an empty name. The setting
// and the field change in the callback only.
void KVQLoggingSettings::chooseLogFile() {
    checkThread();
    const QFileInfo current(pathField_->text());
    SavePanelOptions panel;
    panel.title = localizedText("Tavrel Anti-Virus Log Location");
    panel.nameFieldLabel = localizedText("New Log:");
    panel.prompt = localizedText("Choose");
    panel.directory = current.path();
    panel.proposedName = current.fileName();
    panel.allowedSuffixes = {QStringLiteral("log"), QStringLiteral("txt")};
    FilePanelService::shared().beginSaveSheet(
        view()->window(), panel, [this, alive = alive_](std::optional<QString> chosen) {
            // The callback owns a share of the flag, so the flag can still be read when the pane
            // is gone. It has to be tested before any member is touched.
            if (!*alive || !chosen) {
                return;
            }
            // The field follows a successful write only; after a failed one it keeps the previous
            // path.
            if (writeSetting(SettingsDomain::Common, pl::Value(chosen->toStdString()),
                             kLogFilePath)) {
                pathField_->setText(*chosen);
            }
        });
}

void KVQLoggingSettings::logToSystemLog() {
    checkThread();
    // The box is read once, so both domains are given the same state.
    const pl::Value on(boolValueForCellState(systemLogCheckbox_->checkState()));
    writeSetting(SettingsDomain::Common, on, kLogIntoSyslog);
    writeSetting(SettingsDomain::Update, on, kUpdateLogIntoSyslog);
}

void KVQLoggingSettings::controlTextDidEndEditing() {
    checkThread();
    // An empty field becomes 0, which the help label explains as no limit, so the field shows the
    // number that is stored.
    if (limitField_->text().isEmpty()) {
        limitField_->setText(QStringLiteral("0"));
    }
    writeSetting(SettingsDomain::Common, pl::Value(limitField_->text().toLongLong()),
                 kLogFileLimit);
}

void KVQLoggingSettings::globalSettingModified(const std::string& key) {
    checkThread();
    if (key == kLogFilePath) {
        showPath();
    } else if (key == kLogIntoSyslog || key == kUpdateLogIntoSyslog) {
        // Each key has to be read from its own domain. The key reported last decides the box, and
        // a value that cannot be read leaves it unchanged.
        const SettingsDomain domain =
            key == kLogIntoSyslog ? SettingsDomain::Common : SettingsDomain::Update;
        if (const auto logging = readBool(domain, key)) {
            systemLogCheckbox_->setCheckState(cellStateValueForBool(*logging));
        }
    } else if (key == kLogFileLimit) {
        showLimit();
    }
}

void KVQLoggingSettings::restoreDefaults() {
    checkThread();
    restoreSettings(SettingsDomain::Common, {kLogFilePath, kLogIntoSyslog, kLogFileLimit}, name());
    // The mirror follows the common key's restore as the pane's own write.
    restoreSettings(SettingsDomain::Update, {kUpdateLogIntoSyslog}, name(), kGuiSender);
}

// Only asks the question; the purge starts from the answer. Yes is the alternate button and the
// one answer that leads on, so every other answer keeps the log.
void KVQLoggingSettings::clearLog() {
    checkThread();
    AlertSpec alert;
    alert.title = localizedText("Are you sure that you want to delete the contents of the log?");
    alert.informativeText =
        localizedText("All records of on-access scanning and updating activity will "
                      "be lost from the Tavrel Anti-Virus log.");
    alert.defaultButton = localizedText("No");
    alert.alternateButton = localizedText("Yes");
    DialogService::shared().beginSheet(view()->window(), alert,
                                       [this, alive = alive_](AlertAnswer answer) {
                                           if (*alive && answer.button == AlertReturn::Alternate) {
                                               purgeLogFile();
                                           }
                                       });
}

// Failure can show in two places: the root proxy is null or throws ns::Exception, or the forwarded
// call leaves an exception on the server object. Both end in the same alert and in false. As the
// call is one-way, true means that the request went out, not that the log is already empty.
bool KVQLoggingSettings::purgeLogFile() {
    checkThread();
    ScanServerProtocol(); // registers the protocol the proxy names
    TavrelDistantObject server(std::string(kScanServerDOName), std::string(kScanServerProtocolName),
                               std::nullopt);
    // The call is one-way: a connection made at once is written at once. Only a server whose
    // backlog is full would hold the connect, so the least time-out there is (a zero one would
    // be none at all) sends it without waiting; that server is told as one that is not running.
    server.setTimeout(kPurgeConnectTimeoutSeconds);
    const BoundedWait bounded(BoundedWaitKind::GuiSettingsCall);
    bool reached = false;
    try {
        reached = server.rootProxy() != nullptr;
    } catch (const ns::Exception&) {
        reached = false;
    }
    if (reached) {
        server.forward(std::string(kPurgeLogFile), {});
        reached = !server.recentException();
    }
    if (!reached) {
        AlertSpec alert;
        alert.title = localizedText("Tavrel Anti-Virus Preferences Error");
        alert.informativeText = localizedText(
            "The log was not cleared: the scan server is not running. Try again once it "
            "has started.");
        // Nothing depends on the answer, so the callback is empty.
        DialogService::shared().beginSheet(view()->window(), alert, {});
    }
    return reached;
}

// The field's own text is tested besides the resolved path, so an empty field ends in the alert
// whatever resolve makes of it. isFile turns down a directory as well as a missing file.
void KVQLoggingSettings::viewLog() {
    checkThread();
    const QString shown = pathField_->text();
    const QString path = QString::fromStdString(paths::resolve(shown.toStdString()));
    if (!shown.isEmpty() && QFileInfo(path).isFile()) {
        openUrl(QUrl::fromLocalFile(path));
        return;
    }
    AlertSpec alert;
    alert.title = localizedText("Tavrel Anti-Virus Preferences Error");
    alert.informativeText = localizedText("The log file does not exist.");
    alert.defaultButton = localizedText("OK");
    DialogService::shared().runModal(alert);
}

} // namespace tavrel::app
