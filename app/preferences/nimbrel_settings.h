// The live-lookup pane: one check box for NimbrelEnabled (common domain) and its explanation.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QCheckBox>
#include <QLabel>

namespace tavrel::app {

class KVQNimbrelSettings final : public KVQPreferenceSettings {
  public:
    KVQNimbrelSettings();

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    void setNimbrelState();
    QCheckBox* checkbox() const { return checkbox_; }

  private:
    void showStoredValue();

    QCheckBox* checkbox_ = nullptr;
    QLabel* infoText_ = nullptr;
};

} // namespace tavrel::app
