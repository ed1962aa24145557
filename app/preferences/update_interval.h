// The AutoUpdate pane's interval as the user sees it: a count of minutes, hours or days, and the
// minutes between automatic updates it stands for ("UpdateInterval", 0 = no automatic updating).
//
// Not for: the controls and the settings they write (auto_update_settings.h).
#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::app {

// The unit popup's item tags, as "UpdateUnits" stores them.
enum class IntervalUnit : int { Minutes = 0, Hours = 1, Days = 2 };

// The unit of a stored tag; nothing for any other number.
std::optional<IntervalUnit> intervalUnitForTag(std::int64_t tag);

struct ShownInterval {
    std::int64_t count = 1;
    IntervalUnit unit = IntervalUnit::Hours;
};

// Whole days when the minutes make them, else whole hours, else minutes.
ShownInterval shownIntervalForMinutes(std::int64_t minutes);

// The minutes between updates: 0 while automatic updating is off; the nearest 64-bit number for
// a count too large for one.
std::int64_t minutesForInterval(bool automatic, std::int64_t count, IntervalUnit unit);

// The smallest count the pane keeps: 5 minutes, or 1 hour or day.
std::int64_t lowestIntervalCount(IntervalUnit unit);

// The maker's servers are asked at most once an hour: a location switched to them sets the
// interval to one hour when it was shorter (or off).
inline constexpr std::int64_t kTavrelServersLeastMinutes = 60;

} // namespace tavrel::app
