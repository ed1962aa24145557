// GJXTime: a time of day, as scan schedules hold them ("ScheduleTimes").
//
// Declared only: its behaviour comes with the scan server's scheduler; nothing here is built
// yet, and no source file defines these members.
#pragma once

#include "platform/plist/value.h"

#include <memory>
#include <string>
#include <string_view>

namespace scankit {

class GJXTime {
  public:
    // The kit's class method `time`: the current time of day.
    static std::shared_ptr<GJXTime> time();
    // A time read from its text form; null when the text is not one.
    static std::shared_ptr<GJXTime> timeWithString(std::string_view text);

    std::uint32_t secondsSinceMidnight() const;
    // Today's date at this time, in the system time zone.
    pl::Date dateTime() const;
    std::string description() const;
};

} // namespace scankit
