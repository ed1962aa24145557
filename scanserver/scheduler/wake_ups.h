// The scan server's wake-ups around scheduled scans: when the machine goes to sleep, a power
// event of type "wakepoweron" 60 seconds before the next scheduled scan; when it wakes, that
// event cancelled and the schedule reloaded; when the clock is set or the time zone changes, the
// schedule reloaded (its fire dates were computed on the old clock or zone).
//
// The scan server owns one, next to its scheduler, and calls observe() once its run loop runs;
// or it calls the handlers itself from observers of its own.
//
// For: ScanServer. Not for: the schedule itself (tollmark.h) nor the power events' storage
// (platform/power).
//
// Threads: the scan server's main thread, like the scheduler; observers are heard there.
#pragma once

#include "platform/notify/observer_registration.h"
#include "platform/power/power_manager.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/wall_clock_timer.h"
#include "scanserver/scheduler/tollmark.h"

#include <memory>
#include <optional>
#include <string>

namespace tavrel::scheduler {

// How long before the next scheduled scan the machine is to wake.
inline constexpr auto kWakeUpLeadTime = std::chrono::seconds(60);

class ScheduledScanWakeUps {
  public:
    // `bundleIdentifier` names the scan server to the power manager.
    ScheduledScanWakeUps(KVQTollmark& scheduler, power::PowerManager& power,
                         std::string bundleIdentifier);
    ScheduledScanWakeUps(const ScheduledScanWakeUps&) = delete;
    ScheduledScanWakeUps& operator=(const ScheduledScanWakeUps&) = delete;

    // Hears the power manager's sleep and wake notices, the clock being set and the time-zone
    // file changing (a missing "/etc" folder only costs the time-zone notices; logged).
    void observe(RunLoop& loop, std::shared_ptr<WallClock> clock);

    // handleSleepNotification: -> scheduleWakeUpEvent.
    void handleSleepNotification() { scheduleWakeUpEvent(); }
    // unscheduleWakeUpEvent, then the scheduler's reload.
    void handleWakeNotification();
    // The process's time zone read again, then the scheduler's reload.
    void handleSystemTimeDidChangeNotification();

    // False without a next scan or when the power manager refuses; logged either way it tried.
    bool scheduleWakeUpEvent();
    // False without a remembered date or when the cancel fails.
    bool unscheduleWakeUpEvent();

    // wakeUpDate_: the date last handed to the power manager, or none.
    const std::optional<power::Date>& wakeUpDate() const { return wakeUpDate_; }

  private:
    KVQTollmark& scheduler_;
    power::PowerManager& power_;
    std::string bundleIdentifier_;
    std::optional<power::Date> wakeUpDate_;
    notify::ObserverRegistration powerObserver_;
    std::unique_ptr<ClockChangeSource> clockChanges_;
    std::unique_ptr<TimeZoneWatch> timeZoneChanges_;
};

} // namespace tavrel::scheduler
