// QDMScheduleController: the "Schedule" tab of the scan settings pop-over, the weekly schedule
// of a scan: a switch, seven day toggles (Sunday first), the times of day (at most 24), and for
// the selected time a text time field and a clock face of ours.
//
// The editor edits only while isScheduleUIEnabled: the user is an administrator (asked once,
// when the controller is made), the scan may be edited, its schedule is switched on and it is
// not running. The clock's box is drawn at full opacity only then and while a time is selected,
// else at kDisabledOpacity. Removing the last scan item switches the schedule off.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scansettings/edited_scan.h"
#include "app/scansettings/settings_models.h"
#include "app/scansettings/settings_tab.h"
#include "platform/runloop/thread_affinity.h"

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QTableView>
#include <QTime>
#include <QTimeEdit>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

namespace tavrel::app {

// A clock face showing a time of day; a click on it sets the hand nearest the click to the
// click's direction (the minute hand on the outer ring, the hour hand inside it).
class QDMAnalogClock : public QWidget {
  public:
    explicit QDMAnalogClock(QWidget* parent = nullptr);
    QTime time() const { return time_; }
    void setTime(QTime time);
    std::function<void(QTime)> timeEdited;
    QSize sizeHint() const override { return {120, 120}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void setFromPoint(QPointF point, bool minuteHand);

    QTime time_{0, 0};
    bool draggingMinutes_ = true;
};

class QDMScheduleController : public SettingsTab {
  public:
    static constexpr double kEnabledOpacity = 1.0;
    static constexpr double kDisabledOpacity = 0.25;

    QDMScheduleController(EditedScan& scan, QWidget* view, bool isAdminUser);
    ~QDMScheduleController() override;

    QWidget* view() const { return view_; }
    ScheduledTimesModel& scheduledTimes() { return *times_; }
    QTableView* timesTableView() const { return table_; }
    QCheckBox* enabledSwitch() const { return enabled_; }
    QToolButton* dayButton(int index) const { return days_[static_cast<std::size_t>(index)]; }
    QPushButton* addTimeButton() const { return addTime_; }
    QPushButton* removeTimeButton() const { return removeTime_; }
    QTimeEdit* digitalDatePicker() const { return digital_; }
    QDMAnalogClock* analogDatePicker() const { return analog_; }
    QWidget* alphaBox() const { return alphaBox_; }
    double alphaBoxOpacity() const { return opacity_->opacity(); }

    bool canAddTime() const { return times_->canAddTime(); }
    bool isScheduleUIEnabled() const;
    bool isAdminUser() const { return isAdminUser_; }
    // The selected time's row, -1 when none.
    int selectedTimeRow() const;
    void selectTimeRow(int row);

    void toggleDayState(int index);
    void setImageForDayButton(QToolButton* button, bool enabled);
    void updateAnalogClockEnabledState();
    void addTime();
    void removeTime();
    void tabViewDidSelectTabViewItem() override { updateAnalogClockEnabledState(); }

  private:
    void build();
    void scanChanged(ScanAspect aspect);
    void refreshControls();
    void showSelectedTime();
    void setSelectedTime(QTime time);

    EditedScan& scan_;
    QWidget* view_;
    bool isAdminUser_;
    std::unique_ptr<ScheduledTimesModel> times_;
    QCheckBox* enabled_ = nullptr;
    std::array<QToolButton*, 7> days_{};
    QTableView* table_ = nullptr;
    QPushButton* addTime_ = nullptr;
    QPushButton* removeTime_ = nullptr;
    QWidget* alphaBox_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QTimeEdit* digital_ = nullptr;
    QDMAnalogClock* analog_ = nullptr;
    // Shown by both pickers while no time is selected.
    QTime emptyDate_;
    bool refreshing_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
