#include "outside/scankit/fire_date.h"

#include "outside/scankit/time_constants.h"

#include <algorithm>
#include <ctime>

namespace scankit {
namespace {

std::tm localFields(Date date) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm fields{};
    ::localtime_r(&seconds, &fields);
    return fields;
}

// `time` on the day `addDays` after the calendar day of `day`. mktime normalises the day of the
// month, and with tm_isdst -1 it decides itself whether summer time is in force at that hour.
Date atLocalTime(const std::tm& day, int addDays, const GJXTime& time) {
    std::tm fields{};
    fields.tm_year = day.tm_year;
    fields.tm_mon = day.tm_mon;
    fields.tm_mday = day.tm_mday + addDays;
    fields.tm_hour = static_cast<int>(time.hour());
    fields.tm_min = static_cast<int>(time.minute());
    fields.tm_sec = static_cast<int>(time.second());
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

} // namespace

std::optional<std::size_t> dayIndexOfName(std::string_view day) {
    const auto& names = GJXSortedDayNames();
    const auto found = std::find(names.begin(), names.end(), day);
    if (found == names.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - names.begin());
}

Date fireDateForDay(std::size_t dayIndex, const GJXTime& time, Date base) {
    const std::tm baseFields = localFields(base);
    const int offset = static_cast<int>(dayIndex) - baseFields.tm_wday;
    const Date date = atLocalTime(baseFields, offset, time);
    if (date < base) {
        return atLocalTime(baseFields, offset + static_cast<int>(kDaysInWeek), time);
    }
    return date;
}

Date nextWeeklyFireDate(Date previous, const GJXTime& time) {
    return atLocalTime(localFields(previous), static_cast<int>(kDaysInWeek), time);
}

} // namespace scankit
