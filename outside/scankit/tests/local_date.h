// A date given by its local calendar fields, in the process's time zone (the scheduler's tests
// set TZ to Europe/Berlin). Test code only.
#pragma once

#include <chrono>
#include <ctime>

namespace scankit {

inline std::chrono::system_clock::time_point localDate(int year, int month, int day, int hour,
                                                       int minute, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

} // namespace scankit
