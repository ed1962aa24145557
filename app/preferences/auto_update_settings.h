// The AutoUpdate pane: how often the product updates (a count of minutes, hours or days, or not
// automatically), whether it updates when a network connection comes up, and where it updates
// from: a primary location and, when switched on, a secondary one, each in its own box and
// edited by its own location editor (update_location_settings.h).
//
// - The count is kept at 5 minutes, or 1 hour or day, at least ("UpdateFrequency",
//   "UpdateUnits" and the minutes in "UpdateInterval").
// - A location switched to the maker's servers raises an interval under an hour, or off, to
//   one hour.
// - The secondary box shows only while the secondary location is on; the pane, and the window
//   while the pane is shown, grow and shrink with the boxes. The home edition keeps the
//   secondary switch disabled.
//
// Not for: the interval arithmetic (update_interval.h), nor a location's settings.
// Threads: the GUI thread.
#pragma once

#include "app/preferences/number_formatter.h"
#include "app/preferences/preference_settings.h"
#include "app/preferences/update_interval.h"
#include "app/preferences/update_location_settings.h"
#include "platform/notify/local_center.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <memory>

namespace tavrel::app {

class KVQAutoUpdateSettings final : public KVQPreferenceSettings {
  public:
    KVQAutoUpdateSettings();
    ~KVQAutoUpdateSettings() override;

    QString name() const override;
    void setAuthorization(bool authorized) override;
    void setInitialValues() override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    // The minutes the controls stand for; 0 while automatic updating is off.
    std::int64_t updateInterval() const;
    // Days, hours or minutes, whichever shows `minutes` whole.
    void setUpdateValuesForMinutes(std::int64_t minutes);

    // Actions of the controls.
    void updateIntervalStateChanged();
    void updateIntervalValueChanged();
    void updateIntervalUnitsChanged();
    void updateNetworkStateChanged();
    void secondaryLocationStateChanged();
    // The interval field while typed, and at the end of its edit.
    void intervalTextChanged();
    void intervalEditingEnded();
    // A location editor's server kind was chosen.
    void updateLocationChanged(int kind);

    QCheckBox* updateIntervalCheckbox() const { return intervalCheckbox_; }
    QLineEdit* updateIntervalField() const { return intervalField_; }
    QSpinBox* updateIntervalStepper() const { return intervalStepper_; }
    QComboBox* updateIntervalPopup() const { return intervalPopup_; }
    QCheckBox* updateNetworkCheckbox() const { return networkCheckbox_; }
    QGroupBox* primaryLocationBox() const { return primaryBox_; }
    QCheckBox* secondaryLocationCheckbox() const { return secondaryCheckbox_; }
    QGroupBox* secondaryLocationBox() const { return secondaryBox_; }
    KVQUpdateLocationSettings& primaryLocationSettings() const { return *primaryLocation_; }
    KVQUpdateLocationSettings& secondaryLocationSettings() const { return *secondaryLocation_; }
    const KVQNumberFormatter& formatter() const { return *formatter_; }

  private:
    QGroupBox* makeLocationBox(KVQUpdateLocationSettings& editor);
    // The editor's view is as tall as the notification's "Height".
    void handleSettingsPanelFrameChanged(KVQUpdateLocationSettings& editor,
                                         const notify::LocalNotification& notification);
    void updateLayout();
    void showCount(std::int64_t count);
    void selectUnit(IntervalUnit unit);
    IntervalUnit selectedUnit() const;
    std::optional<std::int64_t> readInteger(const char* key);
    void writeInteger(std::int64_t value, const char* key);
    void showStoredInterval();
    void showStoredFrequency();
    void showStoredUnits();
    void showStoredSecondaryServer();

    std::unique_ptr<KVQUpdateLocationSettings> primaryLocation_;
    std::unique_ptr<KVQUpdateLocationSettings> secondaryLocation_;
    QCheckBox* intervalCheckbox_ = nullptr;
    QLineEdit* intervalField_ = nullptr;
    KVQNumberFormatter* formatter_ = nullptr;
    QSpinBox* intervalStepper_ = nullptr;
    QComboBox* intervalPopup_ = nullptr;
    QCheckBox* networkCheckbox_ = nullptr;
    QGroupBox* primaryBox_ = nullptr;
    QCheckBox* secondaryCheckbox_ = nullptr;
    QGroupBox* secondaryBox_ = nullptr;
    std::vector<notify::LocalNotificationCenter::Registration> resizes_;
};

} // namespace tavrel::app
