// The scan kit's calendar constants and the day names scan schedules are keyed by.
//
// For: schedulers and schedule editors. Not for: times of day (gjx_time.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace scankit {

inline constexpr std::uint32_t kDaysInWeek = 7;
inline constexpr std::uint32_t kSecondsInMinute = 60;
inline constexpr std::uint32_t kSecondsInHour = 60 * kSecondsInMinute;
inline constexpr std::uint32_t kSecondsInDay = 24 * kSecondsInHour;
static_assert(kSecondsInDay == 86400 && kDaysInWeek * kSecondsInDay == 604800);

// The week's day names, Sunday first: a day's index is its weekday number (0 Sunday).
inline const std::array<std::string_view, kDaysInWeek>& GJXSortedDayNames() {
    static constexpr std::array<std::string_view, kDaysInWeek> kNames = {
        "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    return kNames;
}

} // namespace scankit
