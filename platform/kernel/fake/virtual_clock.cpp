/*
 * Keeps test time as one atomic nanosecond count.
 */
#include "platform/kernel/fake/virtual_clock.h"

namespace tavrel::kernel::fake {

std::chrono::nanoseconds VirtualClock::now() const {
    return std::chrono::nanoseconds(now_.load());
}

void VirtualClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             std::chrono::nanoseconds deadline) {
    if (atOnce_) {
        raiseTo(deadline);
        return;
    }
    // The deadline is ignored here, so whoever advances the clock must also wake the sleepers.
    condition.wait(lock);
}

void VirtualClock::pause(std::chrono::nanoseconds duration) {
    advance(duration);
}

void VirtualClock::advance(std::chrono::nanoseconds duration) {
    now_ += duration.count();
}

void VirtualClock::raiseTo(std::chrono::nanoseconds time) {
    auto current = now_.load();
    // A failed exchange reloads `current`; a deadline of 5 never pulls a clock at 8 back.
    while (current < time.count() && !now_.compare_exchange_weak(current, time.count())) {
    }
}

} // namespace tavrel::kernel::fake
