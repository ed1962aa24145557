#include "web/engine/time_value.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

ZTK::Time at(std::int64_t seconds, std::int32_t microseconds) {
    ZTK::Time t;
    t.tv_sec = seconds;
    t.tv_usec = microseconds;
    return t;
}

std::string text(const ZTK::Time& t) {
    std::ostringstream out;
    t.describe(out);
    return out.str();
}

TEST(Time, ArithmeticCarriesMicroseconds) {
    const struct {
        ZTK::Time a;
        char op;
        ZTK::Time b;
        ZTK::Time expected;
    } cases[] = {
        {at(1, 900000), '+', at(0, 200000), at(2, 100000)},
        {at(2, 100000), '-', at(0, 200000), at(1, 900000)},
        {at(5, 0), '-', at(5, 0), at(0, 0)},
        {at(0, 999999), '+', at(0, 1), at(1, 0)},
        {at(1, 0), '-', at(0, 1), at(0, 999999)},
    };
    for (const auto& c : cases) {
        ZTK::Time inPlace = c.a;
        const ZTK::Time result = c.op == '+' ? c.a + c.b : c.a - c.b;
        c.op == '+' ? inPlace += c.b : inPlace -= c.b;
        EXPECT_EQ(text(result), text(c.expected)) << text(c.a) << c.op << text(c.b);
        EXPECT_EQ(text(inPlace), text(c.expected));
    }
}

TEST(Time, AddMillisecondsBothWays) {
    const struct {
        std::int64_t milliseconds;
        ZTK::Time expected;
    } cases[] = {
        {-1500, at(8, 500000)}, {-1000, at(9, 0)},     {-1, at(9, 999000)},      {0, at(10, 0)},
        {1500, at(11, 500000)}, {999, at(10, 999000)}, {-10001, at(-1, 999000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(at(10, 0).addMilliseconds(c.milliseconds)), text(c.expected))
            << c.milliseconds;
    }
}

TEST(Time, MillisecondsComparisonAndText) {
    EXPECT_EQ(at(1, 999999).milliseconds(), 1999);
    EXPECT_EQ(at(-2, 500000).milliseconds(), -1500);
    EXPECT_EQ(text(at(1, 5)), "[ZTK::Time sec=1, usec=5]");
    EXPECT_TRUE(at(1, 5) < at(1, 6));
    EXPECT_TRUE(at(2, 0) > at(1, 999999));
    EXPECT_TRUE(at(1, 5) == at(1, 5));
    EXPECT_TRUE(ZTK::Time::m_empty == at(0, 0));
    const ZTK::Time now = ZTK::Time::now();
    EXPECT_GT(now.tv_sec, 1600000000);
    EXPECT_TRUE(now.tv_usec >= 0 && now.tv_usec < 1000000);
}

} // namespace
