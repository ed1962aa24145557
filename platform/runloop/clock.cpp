#include "platform/runloop/clock.h"

#include <algorithm>

namespace tavrel {

namespace {

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

void Clock::addObserver(ClockObserver&) {}

void Clock::removeObserver(ClockObserver&) {}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(Duration by) {
    if (by <= Duration::zero()) {
        return;
    }
    // Observers are told under the lock so that one that has removed itself is never called
    // afterwards (a loop removes itself before it is destroyed).
    std::lock_guard lock(mutex_);
    now_ += by;
    for (ClockObserver* observer : observers_) {
        observer->clockAdvanced();
    }
}

void ManualClock::addObserver(ClockObserver& observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(&observer);
}

void ManualClock::removeObserver(ClockObserver& observer) {
    std::lock_guard lock(mutex_);
    std::erase(observers_, &observer);
}

} // namespace tavrel
