// PMV_TIME, the pmv library's clock: unsigned 64-bit 32.32 fixed point, whole seconds since
// 1970 (UTC) in the upper half and the fraction in units of 2^-32 s in the lower half; and its
// ISO 8601 text. Reads the wall clock through the system-call table (mock_gettimeofday), so
// tests can set the time. Not monotonic: use it for stamps and ages as the design does.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

using PMV_TIME = std::uint64_t;

// Buffer size of an ISO 8601 text with `digits` fractional digits (0 to 9).
#define PMV_TIMESTAMP_LENGTH(digits) (21 + (digits))

extern const std::uint32_t PMV_TIME_POWERS_OF_TEN[10];

PMV_TIME pmv_time_get();
double pmv_get_time_in_seconds();
// "2026-12-14T11:49:54" and, with size 22 or more, "." and size - 21 (at most 9) digits of the
// fraction. A size below 21 ends the process.
char* pmv_time_to_string(PMV_TIME time, char* buffer, std::size_t size);
PMV_TIME pmv_time_from_seconds(double seconds);
