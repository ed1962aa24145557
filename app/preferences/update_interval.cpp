#include "app/preferences/update_interval.h"

namespace tavrel::app {
namespace {

constexpr std::int64_t kMinutesPerHour = 60;
constexpr std::int64_t kMinutesPerDay = 1440;

} // namespace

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
    switch (unit) {
    case IntervalUnit::Minutes:
        return count;
    case IntervalUnit::Hours:
        return count * kMinutesPerHour;
    case IntervalUnit::Days:
        return count * kMinutesPerDay;
    }
    return count;
}

std::int64_t lowestIntervalCount(IntervalUnit unit) {
    return unit == IntervalUnit::Minutes ? 5 : 1;
}

} // namespace tavrel::app
