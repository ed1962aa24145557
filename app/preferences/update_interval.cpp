/*
 * Converts an update interval between stored minutes and the count and unit shown to the user.
 * Zero stands for no automatic updates.
 */
#include "app/preferences/update_interval.h"

#include <limits>

namespace tavrel::app {
namespace {

constexpr std::int64_t kMinutesPerHour = 60;
constexpr std::int64_t kMinutesPerDay = 1440;

} // namespace

// A tag outside 0 to 2 gives nullopt, so the caller has to handle it.
std::optional<IntervalUnit> intervalUnitForTag(std::int64_t tag) {
    switch (tag) {
    case 0:
        return IntervalUnit::Minutes;
    case 1:
        return IntervalUnit::Hours;
    case 2:
        return IntervalUnit::Days;
    default:
        return std::nullopt;
    }
}

ShownInterval shownIntervalForMinutes(std::int64_t minutes) {
    // The largest unit that divides evenly wins, so days come first: 2880 gives 2 days, 120 gives
    // 2 hours, 90 stays 90 minutes. Zero gives 0 days.
    if (minutes % kMinutesPerDay == 0) {
        return {minutes / kMinutesPerDay, IntervalUnit::Days};
    }
    if (minutes % kMinutesPerHour == 0) {
        return {minutes / kMinutesPerHour, IntervalUnit::Hours};
    }
    return {minutes, IntervalUnit::Minutes};
}

std::int64_t minutesForInterval(bool automatic, std::int64_t count, IntervalUnit unit) {
    if (!automatic) {
        return 0;
    }
    std::int64_t factor = 1;
    switch (unit) {
    case IntervalUnit::Minutes:
        break;
    case IntervalUnit::Hours:
        factor = kMinutesPerHour;
        break;
    case IntervalUnit::Days:
        factor = kMinutesPerDay;
        break;
    }
    // A count stored by another writer may be any number: the product saturates.
    std::int64_t minutes = 0;
    // The factor is positive, so the sign of the count tells which limit was passed.
    if (__builtin_mul_overflow(count, factor, &minutes)) {
        return count < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
    }
    return minutes;
}

std::int64_t lowestIntervalCount(IntervalUnit unit) {
    return unit == IntervalUnit::Minutes ? 5 : 1;
}

} // namespace tavrel::app
