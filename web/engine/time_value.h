// ZTK::Time: seconds and microseconds since 1970, as gettimeofday gives them, for the engine's
// timestamps and statistics. The fields keep the names of struct timeval's; arithmetic keeps
// microseconds in 0..999999 when both sides are in that range.
// Threads: a value type; any thread.
// Not for: a monotonic clock (monotonic() reads the same wall clock as now()).
#pragma once

#include <cstdint>
#include <ostream>

namespace ZTK {

struct Time {
    std::int64_t tv_sec = 0;
    std::int32_t tv_usec = 0;

    static const Time m_empty;

    static Time now();
    static Time monotonic();

    bool operator==(const Time& other) const;
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    Time operator+(const Time& other) const;
    Time operator-(const Time& other) const;
    Time& operator+=(const Time& other);
    Time& operator-=(const Time& other);

    // Negative milliseconds go back in time.
    Time addMilliseconds(std::int64_t milliseconds) const;
    // Truncated toward zero.
    std::int64_t milliseconds() const;
    // "[ZTK::Time sec=<seconds>, usec=<microseconds>]"
    std::ostream& describe(std::ostream& stream) const;
};

} // namespace ZTK
