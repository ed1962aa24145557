/*
 * Reduces clock texts, dates and stored values to one number, the seconds since midnight, and
 * derives hour, minute, second, text and a date of today from it again. The private constructor
 * checks nothing, so each reader has to prove that its count is below one day before it builds an
 * object. Both directions of date conversion go through localCalendar, so they follow the same
 * time zone.
 */
#include "outside/scankit/gjx_time.h"

#include "outside/scankit/time_constants.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace scankit {
namespace {

// Two decimal digits at text[at]; none unless both are digits.
std::optional<std::uint32_t> twoDigits(std::string_view text, std::size_t at) {
    // Reads two characters without a bounds check; the caller makes sure that at + 1 lies inside
    // the text.
    const char high = text[at];
    const char low = text[at + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>((high - '0') * 10 + (low - '0'));
}

std::optional<std::tm> localCalendar(std::time_t when) {
    std::tm fields{};
    if (::localtime_r(&when, &fields) == nullptr) {
        return std::nullopt;
    }
    return fields;
}

} // namespace

GJXTime GJXTime::time() {
    // A current date the calendar cannot place becomes midnight, since this method has no way to
    // report failure.
    return timeWithDate(pl::Date::now()).value_or(GJXTime());
}

std::optional<GJXTime> GJXTime::timeWithString(std::string_view text) {
    // Checked before any indexing: with 5 or 8 characters, each position read below exists.
    if (text.size() != 5 && text.size() != 8) {
        return std::nullopt;
    }
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':')) {
        return std::nullopt;
    }
    const auto hours = twoDigits(text, 0);
    const auto minutes = twoDigits(text, 3);
    // Missing seconds count as zero, so "07:30" gives 7 * 3600 + 30 * 60 + 0 = 27000.
    const auto seconds = text.size() == 8 ? twoDigits(text, 6) : std::optional<std::uint32_t>(0);
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) {
        return std::nullopt;
    }
    return GJXTime(*hours * kSecondsInHour + *minutes * kSecondsInMinute + *seconds);
}

std::optional<GJXTime> GJXTime::timeWithDate(pl::Date date) {
    // Rounds down rather than toward zero, so half a second before the epoch becomes -1, the last
    // second of the previous minute, and not 0.
    const double unixTime = std::floor(date.unixTime());
    // Converting a double that time_t cannot hold is undefined, so NaN, infinities and huge values
    // have to leave before the cast.
    if (!std::isfinite(unixTime) || unixTime < -1e15 || unixTime > 1e15) {
        return std::nullopt;
    }
    const auto fields = localCalendar(static_cast<std::time_t>(unixTime));
    if (!fields) {
        return std::nullopt;
    }
    // A leap second (tm_sec 60) counts as the last second of its minute.
    const auto second = static_cast<std::uint32_t>(fields->tm_sec > 59 ? 59 : fields->tm_sec);
    return GJXTime(static_cast<std::uint32_t>(fields->tm_hour) * kSecondsInHour +
                   static_cast<std::uint32_t>(fields->tm_min) * kSecondsInMinute + second);
}

std::optional<GJXTime> GJXTime::timeWithValue(const pl::Value& value) {
    if (const std::string* text = value.ifString()) {
        return timeWithString(*text);
    }
    if (const auto date = value.ifDate()) {
        return timeWithDate(*date);
    }
    return std::nullopt;
}

std::optional<GJXTime> GJXTime::timeWithSeconds(std::uint32_t secondsSinceMidnight) {
    if (secondsSinceMidnight >= kSecondsInDay) {
        return std::nullopt;
    }
    return GJXTime(secondsSinceMidnight);
}

std::uint32_t GJXTime::hour() const {
    return seconds_ / kSecondsInHour;
}

std::uint32_t GJXTime::minute() const {
    // For 27045 (07:30:45), the remainder within the hour is 1845, and 1845 / 60 gives 30.
    return seconds_ % kSecondsInHour / kSecondsInMinute;
}

std::uint32_t GJXTime::second() const {
    return seconds_ % kSecondsInMinute;
}

pl::Date GJXTime::dateTime() const {
    const auto today = localCalendar(std::time(nullptr));
    if (!today) {
        return pl::Date::now();
    }
    std::tm fields = *today;
    fields.tm_hour = static_cast<int>(hour());
    fields.tm_min = static_cast<int>(minute());
    fields.tm_sec = static_cast<int>(second());
    // Let the calendar decide whether daylight saving time is in force at that hour.
    fields.tm_isdst = -1;
    return pl::Date::fromUnixTime(static_cast<double>(std::mktime(&fields)));
}

std::string GJXTime::description() const {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", hour(), minute(), second());
    return text;
}

} // namespace scankit
