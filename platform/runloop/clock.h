// Clocks for run-loop timers: the steady system clock, and a manual clock whose time moves only
// when a test advances it, so that tests of minute-long timers finish at once.
// Not for wall-clock time (dates, time of day): these clocks are monotonic and start anywhere.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel {

// Told when a clock's time jumps forward other than by real time passing (a manual clock's
// advance), so that a run loop can fire the timers that became due. Called on the thread that
// moved the clock, while the clock holds its lock: do no more than wake the observing loop.
class ClockObserver {
  public:
    virtual void clockAdvanced() = 0;

  protected:
    ~ClockObserver() = default;
};

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Any thread.
    virtual TimePoint now() const = 0;

    // A run loop observes its clock for as long as the loop lives. A clock that only moves with
    // real time never calls its observers, so the defaults ignore them.
    virtual void addObserver(ClockObserver& observer);
    virtual void removeObserver(ClockObserver& observer);
};

// The process's steady clock (CLOCK_MONOTONIC); one shared instance.
std::shared_ptr<Clock> systemClock();

// A clock for tests: stands still until advance() moves it, then wakes every run loop using it.
// The woken loops fire their due timers the next time they run (on their own threads); a test that
// owns the loop advances the clock and then runs the loop, e.g. with runFor(0s) or runUntil().
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{});

    TimePoint now() const override;

    // Any thread. Negative durations are ignored: a steady clock never goes back.
    void advance(Duration by);

    void addObserver(ClockObserver& observer) override;
    void removeObserver(ClockObserver& observer) override;

  private:
    mutable std::mutex mutex_; // guards now_ and observers_
    TimePoint now_;
    std::vector<ClockObserver*> observers_;
};

} // namespace tavrel
