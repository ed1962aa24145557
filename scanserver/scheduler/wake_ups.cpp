/*
 * Gets the machine awake shortly before the next scan and has fire dates computed again when the
 * clock, the zone or a sleep may have made them stale. observe() connects the sources of these
 * events to the handlers. Going to sleep registers one power event and remembers its date in
 * wakeUpDate_; waking cancels the event by that date and then reloads the scheduler. Clock and
 * zone changes only reload.
 */
#include "scanserver/scheduler/wake_ups.h"

#include "foundation/logger/logger.h"

#include <ctime>

namespace tavrel::scheduler {
namespace {

void logLine(log::Level level, const std::string& text) {
    tavrellogger_log(level, text);
}

} // namespace

ScheduledScanWakeUps::ScheduledScanWakeUps(KVQTollmark& scheduler, power::PowerManager& power,
                                           std::string bundleIdentifier)
    : scheduler_(scheduler), power_(power), bundleIdentifier_(std::move(bundleIdentifier)) {}

void ScheduledScanWakeUps::observe(RunLoop& loop, std::shared_ptr<WallClock> clock) {
    // Any notice other than WillSleep is handled as a wake, so a new kind of notice would cancel
    // the event and reload.
    powerObserver_ = power_.addObserver([this](power::PowerNotice notice) {
        if (notice == power::PowerNotice::WillSleep) {
            handleSleepNotification();
        } else {
            handleWakeNotification();
        }
    });
    clockChanges_ = std::make_unique<ClockChangeSource>(
        loop, std::move(clock), [this] { handleSystemTimeDidChangeNotification(); });
    std::string error;
    // The watch has read the zone again (tzset) before it calls.
    timeZoneChanges_ = TimeZoneWatch::start(
        loop, [this] { scheduler_.reloadScheduledScans(); }, &error);
    if (!timeZoneChanges_) {
        logLine(log::Level::Error, "Time zone changes will not be noticed: " + error);
    }
}

void ScheduledScanWakeUps::handleWakeNotification() {
    // The result is ignored on purpose of the flow: the reload must follow even when nothing was
    // remembered or the cancel failed.
    unscheduleWakeUpEvent();
    scheduler_.reloadScheduledScans();
}

void ScheduledScanWakeUps::handleSystemTimeDidChangeNotification() {
    ::tzset();
    scheduler_.reloadScheduledScans();
}

bool ScheduledScanWakeUps::scheduleWakeUpEvent() {
    const std::optional<Date> next = scheduler_.nextScheduledScanDate();
    if (!next) {
        return false;
    }
    // A scan due at 10:00:00 gives an event at 09:59:00.
    wakeUpDate_ = *next - kWakeUpLeadTime;
    const int status =
        power_.schedulePowerEvent(*wakeUpDate_, bundleIdentifier_, power::kPowerEventWakePowerOn);
    if (status != power::kPowerSuccess) {
        logLine(log::Level::Error, "Error occurred scheduling wake up event at " +
                                       dateDescription(*wakeUpDate_) +
                                       " - error:" + std::to_string(status));
        // Forgets the refused date, so that a later wake does not try to cancel an event that was
        // never registered.
        wakeUpDate_.reset();
        return false;
    }
    logLine(log::Level::Notice, "scheduled wake up event at " + dateDescription(*wakeUpDate_));
    return true;
}

bool ScheduledScanWakeUps::unscheduleWakeUpEvent() {
    if (!wakeUpDate_) {
        return false;
    }
    // The copy is needed because the member is cleared before the cancel. The date is thus
    // forgotten even if the cancel fails, and a second call returns false without asking the power
    // manager.
    const power::Date date = *wakeUpDate_;
    wakeUpDate_.reset();
    const int status =
        power_.cancelPowerEvent(date, bundleIdentifier_, power::kPowerEventWakePowerOn);
    if (status != power::kPowerSuccess) {
        logLine(log::Level::Error, "Error occurred unscheduling wake up event at " +
                                       dateDescription(date) +
                                       " - error:" + std::to_string(status));
        return false;
    }
    logLine(log::Level::Notice, "cancelled wake up event at " + dateDescription(date));
    return true;
}

} // namespace tavrel::scheduler
