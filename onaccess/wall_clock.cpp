/*
 * Answers the time from one replaceable function kept in a function-local static, and falls back
 * to std::time while that function is empty.
 */
#include "onaccess/wall_clock.h"

namespace tavrel::onaccess {
namespace {

std::function<std::time_t()>& replacement() {
    static std::function<std::time_t()> clock;
    return clock;
}

} // namespace

std::time_t vg_wall_clock_now() {
    if (const auto& clock = replacement()) {
        return clock();
    }
    return std::time(nullptr);
}

void vg_set_wall_clock_for_testing(std::function<std::time_t()> clock) {
    replacement() = std::move(clock);
}

} // namespace tavrel::onaccess
