#include "livelookup/lib/pmv/buffer/pmv_time.h"

#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const std::uint32_t PMV_TIME_POWERS_OF_TEN[10] = {1,      10,      100,      1000,      10000,
                                                  100000, 1000000, 10000000, 100000000, 1000000000};

namespace {

// The standard assertion's report and end, kept in every build type: these conditions are not
// debugging aids (NDEBUG must not turn them off).
[[noreturn]] void assertion_failed(const char* condition, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, line, function,
                 condition);
    std::abort();
}

// The clock is essential: without it nothing can be timed, so a failure ends the process, in
// every build type.
timeval read_clock() {
    timeval tv{};
    if (mock_gettimeofday(&tv, nullptr) < 0) {
        assertion_failed("gettimeofday(&tv, NULL) >= 0", __LINE__, __func__);
    }
    return tv;
}

} // namespace

PMV_TIME pmv_time_get() {
    const timeval tv = read_clock();
    const auto microseconds = static_cast<std::uint64_t>(tv.tv_usec);
    return (static_cast<std::uint64_t>(tv.tv_sec) << 32) + ((microseconds << 32) / 1000000);
}

double pmv_get_time_in_seconds() {
    const timeval tv = read_clock();
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

PMV_TIME pmv_time_from_seconds(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double fraction = seconds - static_cast<double>(whole);
    return (whole << 32) + static_cast<std::uint64_t>(fraction * 4294967296.0);
}

char* pmv_time_to_string(PMV_TIME time, char* buffer, std::size_t size) {
    if (size < PMV_TIMESTAMP_LENGTH(0)) {
        assertion_failed("length >= PMV_TIMESTAMP_LENGTH(0)", __LINE__, __func__);
    }
    const time_t seconds = static_cast<time_t>(time >> 32);
    tm utc{};
    gmtime_r(&seconds, &utc);
    std::size_t length = std::strftime(buffer, size, "%Y-%m-%dT%H:%M:%S", &utc);
    if (size >= PMV_TIMESTAMP_LENGTH(1)) {
        std::size_t digits = size - PMV_TIMESTAMP_LENGTH(0);
        if (digits > 9) {
            digits = 9;
        }
        // The first `digits` decimals of the fraction, rounded down.
        std::uint64_t decimals = ((time & 0xFFFFFFFFu) * PMV_TIME_POWERS_OF_TEN[digits]) >> 32;
        buffer[length++] = '.';
        for (std::size_t at = digits; at > 0; --at) {
            buffer[length + at - 1] = static_cast<char>('0' + decimals % 10);
            decimals /= 10;
        }
        length += digits;
        buffer[length] = '\0';
    }
    return buffer;
}
