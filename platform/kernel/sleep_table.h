// Sleeping on a channel with a time-out, and waking the sleepers of a channel (msleep, wakeup,
// wakeup_one), built on condition variables. A channel is any address the sleepers and wakers
// agree on. Time is read from a SleepClock, so that the same table serves the host (the steady
// clock) and tests (a virtual clock on which long time-outs pass at once).
//
// Lock order: the caller's kernel Mutex before the table's own mutex. Sleepers register while
// the caller still holds its Mutex, so a wake-up made under that Mutex after the sleep began is
// never lost.
// Not for: sleeping without a channel (Kernel::delay).
#pragma once

#include "platform/kernel/locks.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::kernel {

class SleepClock {
  public:
    virtual ~SleepClock() = default;
    // Time since an arbitrary start; never goes back.
    virtual std::chrono::nanoseconds now() const = 0;
    // Waits on `condition` (with `lock` held) until notified or until `deadline` on this clock;
    // may return early. A clock that moves by itself must call SleepTable::timeChanged.
    virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                           std::chrono::nanoseconds deadline) = 0;
    // Kernel::delay on this clock.
    virtual void pause(std::chrono::nanoseconds duration) = 0;
};

// The host's clock: std::chrono::steady_clock.
class SteadySleepClock final : public SleepClock {
  public:
    std::chrono::nanoseconds now() const override;
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   std::chrono::nanoseconds deadline) override;
    void pause(std::chrono::nanoseconds duration) override;
};

class SleepTable {
  public:
    explicit SleepTable(SleepClock& clock) : clock_(clock) {}
    SleepTable(const SleepTable&) = delete;
    SleepTable& operator=(const SleepTable&) = delete;

    // msleep: `mutex` is held on entry and on return, released while asleep. Answers 0 when
    // woken, EWOULDBLOCK when `timeout` passed first (a timeout of zero or less passes at once).
    // `waitMessage` names the wait for diagnostics.
    int sleep(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
              std::string_view waitMessage);

    // What a sleeper may do for itself before it waits: `work` runs with neither `mutex` nor
    // the table's mutex held, until it returns; it learns whether the sleeper was woken through
    // `woken`, and `wakeFd` (an eventfd) becomes readable when another thread wakes it. Then the
    // sleep goes on as sleep() does, for what is left of the time-out.
    struct Work {
        std::chrono::nanoseconds deadline;
        std::function<bool()> woken;
        int wakeFd;
    };
    int sleepWorking(const void* channel, Mutex& mutex, std::chrono::nanoseconds timeout,
                     std::string_view waitMessage, const std::function<void(const Work&)>& work);
    // wakeup: every sleeper of the channel; wakeup_one: the one that has slept longest.
    void wakeup(const void* channel);
    void wakeupOne(const void* channel);

    // For clocks that move by themselves: every sleeper looks at its deadline again.
    void timeChanged();

    // Diagnostics and tests: sleepers now asleep with this wait message, and a wait (real time,
    // at most `limit`) until at least `count` of them are; false when the limit passed first.
    std::size_t sleeperCount(std::string_view waitMessage) const;
    bool waitForSleepers(std::string_view waitMessage, std::size_t count,
                         std::chrono::milliseconds limit);

  private:
    struct Sleeper {
        Sleeper(const void* sleepChannel, std::string_view message)
            : channel(sleepChannel), waitMessage(message) {}
        const void* channel;
        std::string_view waitMessage; // the sleeper's argument, which outlives its sleep
        bool woken = false;
        std::condition_variable condition;
        // Sleepers that work: their eventfd, written when another thread wakes them.
        int wakeFd = -1;
        bool wakeWritten = false;
        std::thread::id thread;
    };

    std::size_t countLocked(std::string_view waitMessage) const;
    // The sleep's wait until woken or `deadline`, its removal from the table, and the caller's
    // mutex taken again: 0 when woken, else EWOULDBLOCK.
    int waitAndLeave(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, Mutex& mutex,
                     std::chrono::nanoseconds deadline);
    // Marks the sleeper woken and tells it (table mutex held).
    static void wakeLocked(Sleeper& sleeper);

    SleepClock& clock_;
    mutable std::mutex mutex_;        // guards sleepers_ and every Sleeper's woken flag
    std::list<Sleeper*> sleepers_;    // oldest first
    std::condition_variable changed_; // a sleeper came or went
};

} // namespace tavrel::kernel
