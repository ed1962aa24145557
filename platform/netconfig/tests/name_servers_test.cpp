#include "platform/netconfig/name_servers.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel::netconfig {
namespace {

TEST(NameServersTest, ReadsNameserverLinesOfTheFileUnderTheRoot) {
    tavrel::testing::ScopedRoot root;
    EXPECT_TRUE(machineNameServers().empty()); // no file: no servers, no fallback

    std::filesystem::create_directories(root.path() + "/etc");
    std::ofstream(root.path() + "/etc/resolv.conf") << "# local\n"
                                                       "nameserver 127.0.0.1\n"
                                                       "; nameserver 192.0.2.1\n"
                                                       "nameserver\t::1 # second\n"
                                                       "nameserver\n"
                                                       "nameservers 192.0.2.9\n"
                                                       "nameserver 127.0.0.2";
    EXPECT_EQ(machineNameServers(), (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.2"}));

    // A folder in its place is not a configuration.
    std::filesystem::remove(root.path() + "/etc/resolv.conf");
    std::filesystem::create_directory(root.path() + "/etc/resolv.conf");
    EXPECT_TRUE(machineNameServers().empty());
}

} // namespace
} // namespace tavrel::netconfig
