#include "platform/netconfig/network_change.h"

#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Brings the loopback interface of the current network namespace up, which gives it its IPv4
// address and routes.
bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return up;
}

// In a network namespace of its own (this test process only), bringing the loopback interface up
// adds an IPv4 address and its routes: the watcher must report it.
TEST(NetworkChangeTest, AnAddressAddedInThisNamespaceIsReported) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    tavrel::RunLoop loop;
    int changes = 0;
    std::string error;
    auto source = netconfig::watchIPv4Changes(
        loop, [&] { ++changes; }, &error);
    ASSERT_NE(source, nullptr) << error;
    ASSERT_TRUE(bringLoopbackUp());
    EXPECT_TRUE(loop.runUntil([&] { return changes > 0; }, 30s));
}

} // namespace
