#include "platform/netconfig/ipv4_route.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrel::netconfig {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(IPv4Route, OnlyAnUpRouteToEverywhereCounts) {
    struct Case {
        const char* name;
        const char* rows;
        bool expected;
    };
    const Case cases[] = {
        {"empty table", "", false},
        {"default through a gateway",
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true},
        {"default on a device", "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {"default not up", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
        {"local subnet only", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         false},
        {"garbage row", "eth0 zz\n", false},
    };
    testing::ScopedTempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "route";
        std::ofstream(path) << kHeader << c.rows;
        EXPECT_EQ(hasIPv4DefaultRoute(path), c.expected) << c.name;
    }
    EXPECT_FALSE(hasIPv4DefaultRoute(dir / "missing"));
}

} // namespace
} // namespace tavrel::netconfig
