// Wall-clock time for run loops: dates and local times of day, which move when time passes and
// jump when somebody sets the clock. The machine's clock (CLOCK_REALTIME), and a manual clock for
// tests that sets and advances a date of its choosing.
//
// Timers at a date, and the sources that hear the clock being set or the time zone changing, are
// in wall_clock_timer.h. Not for measuring durations or run-loop timers (clock.h: monotonic).
//
// Threads: now() and the manual clock's moves from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

enum class WallClockMove {
    Advanced, // time passed (a manual clock's advance)
    Set,      // the clock was set: dates already computed from it may be wrong now
};

// Told when a manual wall clock moves. Called on the thread that moved it, while the clock holds
// its lock: do no more than post to a run loop.
class WallClockObserver {
  public:
    virtual void wallClockMoved(WallClockMove move) = 0;

  protected:
    ~WallClockObserver() = default;
};

class WallClock {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;

    // Any thread.
    virtual TimePoint now() const = 0;
    // True for the machine's clock, whose timers and set events come from the kernel; false for
    // a clock whose moves are told to its observers.
    virtual bool isMachineClock() const { return false; }

    virtual void addObserver(WallClockObserver& observer);
    virtual void removeObserver(WallClockObserver& observer);
};

// A date's standard description, in UTC: "2026-12-14 09:00:00 +0000" (25 characters for years
// 1000 to 9999), as listings and log lines show dates.
std::string dateDescription(std::chrono::system_clock::time_point date);

// The machine's clock; one shared instance.
std::shared_ptr<WallClock> machineWallClock();

// A clock for tests: stands at the date it is given until set() or advance() moves it.
class ManualWallClock final : public WallClock {
  public:
    explicit ManualWallClock(TimePoint start);

    TimePoint now() const override;
    // Any thread. Sets the clock, as an administrator would (forwards or backwards).
    void set(TimePoint date);
    // Any thread. Lets time pass; negative durations are ignored.
    void advance(std::chrono::system_clock::duration by);

    void addObserver(WallClockObserver& observer) override;
    void removeObserver(WallClockObserver& observer) override;

  private:
    void tell(WallClockMove move); // under mutex_

    mutable std::mutex mutex_; // guards now_ and observers_
    TimePoint now_;
    std::vector<WallClockObserver*> observers_;
};

} // namespace tavrel
