#include "web/engine/time_value.h"

#include <sys/time.h>

namespace ZTK {

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

// Both sums in 64 bits: for microseconds in range the same as the 32-bit sums, and no overflow
// for values out of range.
Time withCarry(std::int64_t seconds, std::int64_t microseconds) {
    const std::int64_t carry = microseconds / kMicrosecondsPerSecond;
    Time result;
    result.tv_sec = seconds + carry;
    result.tv_usec = static_cast<std::int32_t>(microseconds - carry * kMicrosecondsPerSecond);
    return result;
}

} // namespace

const Time Time::m_empty{};

Time Time::now() {
    Time result = m_empty;
    timeval current{};
    gettimeofday(&current, nullptr);
    result.tv_sec = current.tv_sec;
    result.tv_usec = static_cast<std::int32_t>(current.tv_usec);
    return result;
}

Time Time::monotonic() {
    return now();
}

bool Time::operator==(const Time& other) const {
    return tv_sec == other.tv_sec && tv_usec == other.tv_usec;
}

bool Time::operator<(const Time& other) const {
    return tv_sec != other.tv_sec ? tv_sec < other.tv_sec : tv_usec < other.tv_usec;
}

bool Time::operator>(const Time& other) const {
    return other < *this;
}

Time Time::operator+(const Time& other) const {
    return withCarry(tv_sec + other.tv_sec, std::int64_t{tv_usec} + other.tv_usec);
}

Time Time::operator-(const Time& other) const {
    return withCarry(tv_sec - other.tv_sec - 1,
                     kMicrosecondsPerSecond - other.tv_usec + std::int64_t{tv_usec});
}

Time& Time::operator+=(const Time& other) {
    return *this = *this + other;
}

Time& Time::operator-=(const Time& other) {
    return *this = *this - other;
}

Time Time::addMilliseconds(std::int64_t milliseconds) const {
    Time extra;
    if (milliseconds >= 0) {
        extra.tv_sec = milliseconds / 1000;
        extra.tv_usec = static_cast<std::int32_t>(milliseconds % 1000 * 1000);
    } else {
        // (m * 1000) mod 1000000 with truncating division, without the multiplication's overflow.
        extra.tv_sec = milliseconds / 1000 - 1;
        extra.tv_usec = static_cast<std::int32_t>(milliseconds % 1000 * 1000 + 1000000);
    }
    return *this + extra;
}

std::int64_t Time::milliseconds() const {
    return tv_sec * 1000 + tv_usec / 1000;
}

std::ostream& Time::describe(std::ostream& stream) const {
    return stream << "[ZTK::Time sec=" << tv_sec << ", usec=" << tv_usec << "]";
}

} // namespace ZTK
