// Run-loop sources that follow the wall clock rather than elapsed time:
// - WallClockTimer fires once at a date, also when the clock is set past it meanwhile (it is
//   re-armed for the same date whenever the clock is set, so it fires at that date on the clock
//   as it now reads, or at once when the date has passed);
// - ClockChangeSource tells when the clock was set;
// - TimeZoneWatch tells when the machine's time zone ("/etc/localtime" under the root prefix)
//   changed, after letting the C library read it again (tzset). Time-zone tools replace or
//   remove the file; a file made where there was none is not reported.
//
// On the machine's clock the first two are timerfds on CLOCK_REALTIME with cancel-on-set; on a
// ManualWallClock they follow its set() and advance(), and fire on the loop's next pass after the
// move (a test moves the clock, then runs the loop with runFor(0s) or runUntil()).
//
// For: schedules of local dates (scheduled scans). Not for: delays and time-outs (RunLoop
// timers), nor repeating: a weekly schedule computes each next date with the calendar itself,
// since a week is not always 7 x 86,400 s of wall-clock time.
//
// Threads: make, use and destroy each on its loop's thread; callbacks run there.
#pragma once

#include "platform/runloop/file_watch.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/wall_clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

namespace wall_clock_detail {
class Source;
}

class WallClockTimer {
  public:
    // Unarmed. Throws std::runtime_error when the kernel timer cannot be made.
    WallClockTimer(RunLoop& loop, std::shared_ptr<WallClock> clock, std::function<void()> fired);
    ~WallClockTimer();
    WallClockTimer(const WallClockTimer&) = delete;
    WallClockTimer& operator=(const WallClockTimer&) = delete;

    // Arms the timer (again) for `date`; a date that has passed fires on the loop's next pass.
    void setFireDate(WallClock::TimePoint date);
    void cancel();
    bool isArmed() const;
    // The date it is armed for; none when unarmed.
    std::optional<WallClock::TimePoint> fireDate() const;

  private:
    std::shared_ptr<wall_clock_detail::Source> source_;
};

class ClockChangeSource {
  public:
    // Throws std::runtime_error when the kernel timer cannot be made.
    ClockChangeSource(RunLoop& loop, std::shared_ptr<WallClock> clock,
                      std::function<void()> changed);
    ~ClockChangeSource();
    ClockChangeSource(const ClockChangeSource&) = delete;
    ClockChangeSource& operator=(const ClockChangeSource&) = delete;

  private:
    std::shared_ptr<wall_clock_detail::Source> source_;
};

class TimeZoneWatch {
  public:
    // The file that names the machine's time zone, resolved under the root prefix.
    static std::string timeZoneFile();
    // Watches timeZoneFile(); its folder must exist. nullptr with *error otherwise.
    static std::unique_ptr<TimeZoneWatch> start(RunLoop& loop, std::function<void()> changed,
                                                std::string* error);

  private:
    explicit TimeZoneWatch(std::unique_ptr<FileWatch> watch) : watch_(std::move(watch)) {}

    std::unique_ptr<FileWatch> watch_;
};

} // namespace tavrel
