// A date given by its local calendar fields, in the process's time zone (the scheduler's tests
// set TZ to Europe/Berlin), and a fixture that sets it. Test code only.
#pragma once

#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>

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

// A test whose process time zone is Europe/Berlin, with its two daylight-saving changes a year;
// the zone before it comes back afterwards.
class BerlinTimeZoneTest : public ::testing::Test {
  protected:
    void SetUp() override { ::tzset(); }
    void TearDown() override {
        zone_.reset();
        ::tzset();
    }

  private:
    std::optional<tavrel::testing::ScopedEnv> zone_{std::in_place, "TZ", "Europe/Berlin"};
};

} // namespace scankit
