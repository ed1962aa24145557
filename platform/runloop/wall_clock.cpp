/*
 * Supplies the machine's clock, a manual clock and the text form of a date. The machine's clock
 * inherits observer calls that do nothing. The manual clock changes its date and tells its
 * observers under one lock, so they hear moves one at a time, in the order they were made.
 */
#include "platform/runloop/wall_clock.h"

#include <algorithm>
#include <ctime>

namespace tavrel {
namespace {

class MachineWallClock final : public WallClock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    bool isMachineClock() const override { return true; }
};

} // namespace

std::string dateDescription(std::chrono::system_clock::time_point date) {
    // Rounds down, not towards zero: half a second before 1970 gives 23:59:59 of the day before,
    // not 00:00:00.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm fields{};
    char text[64] = {};
    if (::gmtime_r(&seconds, &fields) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &fields) == 0) {
        return "(invalid date)";
    }
    return text;
}

void WallClock::addObserver(WallClockObserver&) {}

void WallClock::removeObserver(WallClockObserver&) {}

std::shared_ptr<WallClock> machineWallClock() {
    static const std::shared_ptr<WallClock> clock = std::make_shared<MachineWallClock>();
    return clock;
}

ManualWallClock::ManualWallClock(TimePoint start) : now_(start) {}

ManualWallClock::TimePoint ManualWallClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualWallClock::set(TimePoint date) {
    std::lock_guard lock(mutex_);
    now_ = date;
    tell(WallClockMove::Set);
}

void ManualWallClock::advance(std::chrono::system_clock::duration by) {
    if (by <= std::chrono::system_clock::duration::zero()) {
        return;
    }
    std::lock_guard lock(mutex_);
    now_ += by;
    tell(WallClockMove::Advanced);
}

void ManualWallClock::tell(WallClockMove move) {
    // Under the lock, so that an observer that has removed itself is never called afterwards.
    for (WallClockObserver* observer : observers_) {
        // The mutex is not recursive, so an observer must not call back into this clock from here,
        // not even now().
        observer->wallClockMoved(move);
    }
}

void ManualWallClock::addObserver(WallClockObserver& observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(&observer);
}

void ManualWallClock::removeObserver(WallClockObserver& observer) {
    std::lock_guard lock(mutex_);
    // Removes every entry for this observer, so one call undoes repeated adds; an observer that
    // was never added changes nothing.
    std::erase(observers_, &observer);
}

} // namespace tavrel
