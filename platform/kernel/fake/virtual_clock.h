// A clock for tests on which time moves only when told: by advance(), by a delay, or, when
// time-outs pass at once, by a sleep that nobody wakes (its deadline becomes now). A 600-second
// wait thus costs the test nothing.
// Not for: hosts (SteadySleepClock).
#pragma once

#include "platform/kernel/sleep_table.h"

#include <atomic>
#include <chrono>

namespace tavrel::kernel::fake {

class VirtualClock final : public SleepClock {
  public:
    std::chrono::nanoseconds now() const override;
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   std::chrono::nanoseconds deadline) override;
    void pause(std::chrono::nanoseconds duration) override;

    // The caller tells the sleep table (SleepTable::timeChanged).
    void advance(std::chrono::nanoseconds duration);
    void setTimeOutsPassAtOnce(bool atOnce) { atOnce_ = atOnce; }

  private:
    void raiseTo(std::chrono::nanoseconds time);

    std::atomic<std::chrono::nanoseconds::rep> now_{0};
    std::atomic<bool> atOnce_{false};
};

} // namespace tavrel::kernel::fake
