// The application-control and device-control panes: one check box each, "ac:onAccess" of the
// application-control service and "ScanningEnabled" of the device-control service. Device control
// is live only while the remote management console has switched it on ("ZRCScanningEnabled",
// which this application never writes); the check box follows that key's changes from elsewhere.
//
// Both panes are kept off the toolbar; the window shows them when the saved selection names them.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QCheckBox>
#include <QLabel>

namespace tavrel::app {

class KVQAppControlSettings final : public KVQPreferenceSettings {
  public:
    KVQAppControlSettings();

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    void setAppControlState();
    QCheckBox* checkbox() const { return checkbox_; }

  private:
    QCheckBox* checkbox_ = nullptr;
    QLabel* infoText_ = nullptr;
};

class KVQDeviceControlSettings final : public KVQPreferenceSettings {
  public:
    KVQDeviceControlSettings();

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    void setDeviceControlState();
    // Enables the check box while authorized and the console has switched device control on.
    void updateEnabledStatus();
    bool authorized() const { return authorized_; }
    QCheckBox* checkbox() const { return checkbox_; }

  private:
    QCheckBox* checkbox_ = nullptr;
    QLabel* infoText_ = nullptr;
    bool authorized_ = false;
};

} // namespace tavrel::app
