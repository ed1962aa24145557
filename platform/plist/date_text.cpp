/*
 * Converts dates to and from their XML text by way of a count of days since 1970, using integer
 * calendar arithmetic and no time zone or C library call. Date counts seconds from 2001, so a
 * fixed offset in seconds links the two scales. Formatting relies on the range check having passed
 * first: the conversion to an integer and the four-digit year both depend on it. Parsing checks
 * each field before it computes with them.
 */
#include "platform/plist/date_text.h"

#include "platform/plist/xml_space.h"

#include <cmath>
#include <cstdint>

namespace pl::detail {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: year -1 gives era -1 and yearOfEra 399, where plain
    // division would give era 0 and a negative year within it.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
    // (m = 1), 61 for May (m = 2).
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes
    // 146096 - 100 + 4 - 1 = 145999, which gives year 399; undivided by these corrections it would
    // give 400.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Reverses the month formula above: day 30 gives 152 / 153 = 0, still March, and day 31 gives
    // 157 / 153 = 1, the first of April.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The month must already be 1 to 12, as it indexes the table.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

constexpr std::int64_t kReferenceDateInUnixSeconds =
    static_cast<std::int64_t>(Date::kUnixEpochToReferenceDate);
// Ties the calendar arithmetic to the constant in Date: if either changes alone, the build stops.
static_assert(daysFromCivil(2001, 1, 1) * kSecondsPerDay == kReferenceDateInUnixSeconds);

// Seconds since the reference date of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr double kEarliestWritable =
    static_cast<double>(daysFromCivil(1, 1, 1) * kSecondsPerDay - kReferenceDateInUnixSeconds);
// An exclusive bound, so that fractions within the last second of 9999 are still accepted.
constexpr double kFirstUnwritable =
    static_cast<double>(daysFromCivil(10000, 1, 1) * kSecondsPerDay - kReferenceDateInUnixSeconds);

// Fills from the right and pads with zeros, so 7 at width 2 gives "07". The width may be at most
// 4, the size of the buffer.
void appendDigits(std::string& text, std::int64_t value, int width) {
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    text.append(digits, static_cast<std::size_t>(width));
}

} // namespace

bool isWritableDate(Date date) {
    const double seconds = date.secondsSinceReferenceDate;
    return seconds >= kEarliestWritable && seconds < kFirstUnwritable; // false for NaN
}

std::string formatDate(Date date) {
    // Floor comes before the cast, which would round toward zero: -0.5 must become -1, the last
    // second of 2000, not the first of 2001.
    const auto unixSeconds = static_cast<std::int64_t>(std::floor(date.secondsSinceReferenceDate)) +
                             kReferenceDateInUnixSeconds;
    // Floor division, so that times before 1970 fall on the right day.
    std::int64_t days = unixSeconds / kSecondsPerDay;
    std::int64_t secondOfDay = unixSeconds % kSecondsPerDay;
    // For -1 the division leaves day 0 and remainder -1, corrected here to day -1 and second
    // 86399, which is 1969-12-31T23:59:59Z.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const CivilDate civil = civilFromDays(days);
    std::string text;
    text.reserve(20);
    appendDigits(text, civil.year, 4);
    text += '-';
    appendDigits(text, civil.month, 2);
    text += '-';
    appendDigits(text, civil.day, 2);
    text += 'T';
    appendDigits(text, secondOfDay / 3600, 2);
    text += ':';
    appendDigits(text, secondOfDay / 60 % 60, 2);
    text += ':';
    appendDigits(text, secondOfDay % 60, 2);
    text += 'Z';
    return text;
}

std::optional<Date> parseDate(std::string_view text) {
    text = trim(text);
    // Reads exactly `width` digits, so signs, blanks and shorter fields give nullopt, as does text
    // that ends too early.
    auto number = [&text](std::size_t position, std::size_t width) -> std::optional<unsigned> {
        unsigned value = 0;
        if (position + width > text.size()) {
            return std::nullopt;
        }
        for (std::size_t i = position; i < position + width; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    auto separator = [&text](std::size_t position, char expected) {
        return position < text.size() && text[position] == expected;
    };
    const auto year = number(0, 4);
    const auto month = number(5, 2);
    const auto day = number(8, 2);
    const auto hour = number(11, 2);
    const auto minute = number(14, 2);
    const auto second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !separator(4, '-') ||
        !separator(7, '-') || !separator(10, 'T') || !separator(13, ':') || !separator(16, ':')) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    double fraction = 0.0;
    std::size_t position = 19;
    if (separator(position, '.')) {
        double scale = 0.1;
        ++position;
        const std::size_t digitsStart = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // Each digit counts a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
            fraction += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        if (position == digitsStart) {
            return std::nullopt;
        }
    }
    // Z must be the last character, so an offset such as "+01:00" or trailing text is refused.
    if (!separator(position, 'Z') || position + 1 != text.size()) {
        return std::nullopt;
    }
    const std::int64_t unixSeconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay +
                                     std::int64_t{*hour} * 3600 + *minute * 60 + *second;
    return Date::fromUnixTime(static_cast<double>(unixSeconds) + fraction);
}

} // namespace pl::detail
