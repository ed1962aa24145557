// The logging pane: the product log's path (chosen through a save panel), logging into the
// system log (LogIntoSyslog, mirrored into the update domain's UpdateLogIntoSyslog), the log's
// size limit, and clearing and viewing the log.
//
// Clear asks the scan server ("TavrelScanServer") to empty the log; the server does it only for
// root or a holder of the preferences right, and the button is enabled only while the lock is
// open. When the server cannot be reached, the pane says so. View opens the log with the
// desktop's handler for it.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <functional>

namespace tavrel::app {

class KVQLoggingSettings final : public KVQPreferenceSettings {
  public:
    KVQLoggingSettings();
    ~KVQLoggingSettings() override { *alive_ = false; }

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    // The actions.
    void chooseLogFile();
    void logToSystemLog();
    void clearLog();
    void viewLog();
    // The limit field's edit ended.
    void controlTextDidEndEditing();
    // Sends purgeLogFile; false (and the alert shown) when the scan server cannot be reached.
    bool purgeLogFile();

    // How View opens a file; QDesktopServices::openUrl unless a test sets another.
    std::function<void(const QUrl&)> openUrl;

    QLineEdit* pathField() const { return pathField_; }
    QPushButton* chooseButton() const { return chooseButton_; }
    QCheckBox* systemLogCheckbox() const { return systemLogCheckbox_; }
    QLineEdit* limitField() const { return limitField_; }
    QPushButton* clearButton() const { return clearButton_; }
    QPushButton* viewButton() const { return viewButton_; }

  private:
    void showPath();
    void showLimit();

    QLabel* pathLabel_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QCheckBox* systemLogCheckbox_ = nullptr;
    QLabel* limitLabel_ = nullptr;
    QLineEdit* limitField_ = nullptr;
    QLabel* limitHelp_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPushButton* viewButton_ = nullptr;
    // Sheets may answer after the pane went; their answers then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tavrel::app
