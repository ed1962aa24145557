// Power management: scheduled power events (waking the machine at a date) and the notices that
// the machine is about to sleep or has woken.
//
// On Linux a wake at a date would need the real-time clock's alarm, which is hardware the suite
// does not own: the machine's power manager here records each scheduled event in a state file
// under the suite's run folder and logs it, and never wakes the machine. Linux sends the suite no
// sleep or wake notices either; tests drive them through FakePowerManager (fake_power_manager.h).
//
// For: the scan server's wake-ups before scheduled scans. Not for: keeping the machine awake.
//
// Threads: a manager is used on one thread (the scan server's main thread); observers are called
// there.
#pragma once

#include "platform/notify/observer_registration.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::power {

using Date = std::chrono::system_clock::time_point;

// The event type that powers the machine on, or wakes it, at its date.
inline constexpr std::string_view kPowerEventWakePowerOn = "wakepoweron";

// Statuses of schedule and cancel.
inline constexpr int kPowerSuccess = 0;
inline constexpr int kPowerErrorBadArgument = 1; // no owner or type, or a date already past
inline constexpr int kPowerErrorNotFound = 2;    // cancel: no such event
inline constexpr int kPowerErrorIO = 3;          // the state file cannot be written

enum class PowerNotice { WillSleep, DidWake };

struct ScheduledPowerEvent {
    Date date;
    std::string owner; // who asked, by bundle identifier
    std::string type;
    friend bool operator==(const ScheduledPowerEvent&, const ScheduledPowerEvent&) = default;
};

class PowerManager {
  public:
    using Observer = std::function<void(PowerNotice)>;

    virtual ~PowerManager() = default;

    // Schedules an event of `type` at `date` for `owner`; kPowerSuccess or an error status.
    virtual int schedulePowerEvent(Date date, std::string_view owner, std::string_view type) = 0;
    // Cancels the event scheduled with the same date, owner and type.
    virtual int cancelPowerEvent(Date date, std::string_view owner, std::string_view type) = 0;
    // The events scheduled now, in date order.
    virtual std::vector<ScheduledPowerEvent> scheduledPowerEvents() const = 0;
    // Hears sleep and wake notices while the registration lives.
    [[nodiscard]] virtual notify::ObserverRegistration addObserver(Observer observer) = 0;
};

// The machine's power manager: events recorded in stateFile() and written to `log` (one line per
// event scheduled or cancelled); no notices.
std::unique_ptr<PowerManager>
machinePowerManager(std::function<void(std::string_view line)> log = {});

// Where the machine's power manager keeps its events, resolved under the root prefix: an XML
// property list, an array of {"Date", "Owner", "Type"}.
std::string stateFile();

} // namespace tavrel::power
