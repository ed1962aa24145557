// GJXTime: a time of day, as scan schedules hold them ("ScheduleTimes": "HH:mm" or "HH:mm:ss"
// texts, or dates whose local time of day counts).
//
// For: schedulers and schedule editors. Not for: dates (a time of day has no day; the scheduler
// places it on a calendar day itself).
//
// Threads: a value; any thread. Conversions to and from dates use the process's time zone.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scankit {

class GJXTime {
  public:
    // Midnight.
    GJXTime() = default;

    // The kit's class method `time`: the current local time of day.
    static GJXTime time();
    // A time read from "HH:mm" or "HH:mm:ss" (hours 0-23, minutes and seconds 0-59, two digits
    // each); none for any other text.
    static std::optional<GJXTime> timeWithString(std::string_view text);
    // The local time of day of a date; none for a date the calendar cannot place.
    static std::optional<GJXTime> timeWithDate(pl::Date date);
    // A schedule's time as stored: a text as timeWithString reads it, or a date; none otherwise.
    static std::optional<GJXTime> timeWithValue(const pl::Value& value);
    // hours * 3600 + minutes * 60 + seconds; none when out of range.
    static std::optional<GJXTime> timeWithSeconds(std::uint32_t secondsSinceMidnight);

    std::uint32_t secondsSinceMidnight() const { return seconds_; }
    std::uint32_t hour() const;
    std::uint32_t minute() const;
    std::uint32_t second() const;
    // Today's date at this time, in the system time zone.
    pl::Date dateTime() const;
    // "HH:mm:ss", always eight characters.
    std::string description() const;

    friend bool operator==(const GJXTime&, const GJXTime&) = default;

  private:
    explicit GJXTime(std::uint32_t seconds) : seconds_(seconds) {}

    std::uint32_t seconds_ = 0;
};

} // namespace scankit
