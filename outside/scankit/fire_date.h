// Fire dates of weekly schedules: on which date a day name and a time of day next come round,
// counted with the calendar in the system time zone, so that 10:00 stays 10:00 local time across
// daylight-saving changes (a week then lasts an hour more or less than 7 x 86,400 s).
//
// For: the scheduler and a schedule's nextExecutionTime. Not for: arming timers
// (wall_clock_timer.h).
//
// Threads: free functions, any thread (they read the process's time zone).
#pragma once

#include "outside/scankit/gjx_time.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace scankit {

using Date = std::chrono::system_clock::time_point;

// The day's position in GJXSortedDayNames (0 = Sunday); none for a name that is not there.
std::optional<std::size_t> dayIndexOfName(std::string_view day);

// The first date at `time` on weekday `dayIndex` of the week (Sunday to Saturday) that holds
// `base`; one calendar week later when that is earlier than `base`.
Date fireDateForDay(std::size_t dayIndex, const GJXTime& time, Date base);

// The same weekday at `time`, one calendar week after `previous`.
Date nextWeeklyFireDate(Date previous, const GJXTime& time);

} // namespace scankit
