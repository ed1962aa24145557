/*
 * Checks, on one sample resolver text, which lines yield a server address and that file order is
 * kept.
 */
#include "outside/scankit/dns_servers.h"

#include <gtest/gtest.h>

namespace scankit {
namespace {

TEST(NameServersTest, NameserverLinesInFileOrder) {
    // Leading spaces, a tab, a trailing comment and a missing final newline are accepted;
    // commented-out lines, a bare keyword and the longer word "nameservers" yield nothing.
    const std::string text = "# written by the network manager\n"
                             "search example.org\n"
                             "nameserver 192.0.2.53\n"
                             "; nameserver 192.0.2.1\n"
                             "  nameserver\t2001:db8::35  # upstream\n"
                             "nameserver\n"
                             "nameservers 192.0.2.9\n"
                             "options edns0\n"
                             "nameserver 198.51.100.7";
    EXPECT_EQ(nameServersFromResolverText(text),
              (std::vector<std::string>{"192.0.2.53", "2001:db8::35", "198.51.100.7"}));
}

} // namespace
} // namespace scankit
