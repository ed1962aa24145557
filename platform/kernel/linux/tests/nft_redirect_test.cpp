/*
 * Checks the nft scripts as text; nothing is loaded into the kernel. One script makes the table
 * with its sets and chains, the other refills the trusted set and the redirect rule of that table,
 * so both must use the same names.
 */
#include "platform/kernel/linux/nft_redirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tavrel::kernel::host {
namespace {

TEST(NftRedirectScriptTest, TableIsOwnedAndPortsAreListed) {
    const std::string script = nftTableScript({80, 443});
    // An owned table belongs to the netlink socket that made it, and the kernel removes it when
    // that socket closes.
    EXPECT_NE(script.find("table inet tavrel_netsift {\n  flags owner\n"), std::string::npos);
    // Prefixes need an interval set, and auto-merge lets overlapping ones be added without an
    // error.
    EXPECT_NE(script.find("flags interval; auto-merge;"), std::string::npos);
    EXPECT_NE(script.find("type nat hook output"), std::string::npos);
    EXPECT_NE(script.find("redirected_ports { 80, 443 }"), std::string::npos);
    // Raw priority comes before connection tracking, which is when a packet's zone must be set.
    EXPECT_NE(script.find("type filter hook output priority raw;"), std::string::npos) << script;
    EXPECT_NE(script.find("meta mark " + std::to_string(kProxyConnectionMark) +
                          " ct original zone set " + std::to_string(kProxyConnectionZone) + "\n"),
              std::string::npos)
        << script;
}

TEST(NftRedirectScriptTest, TrustedSubnetsAreNormalisedLikeTheSubnetTest) {
    struct Case {
        const char* address;
        std::uint32_t prefix;
        const char* element;
    };
    const Case cases[] = {
        {"192.168.0.0", 16, "192.168.0.0/16"},
        {"10.1.2.3", 8, "10.0.0.0/8"},     // host bits cleared
        {"10.1.2.3", 0, "0.0.0.0/0"},      // /0 trusts every address
        {"192.0.2.7", 33, "192.0.2.7/32"}, // above 32 counts as 32
        {"192.0.2.7", 0xffffffff, "192.0.2.7/32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        const std::string script =
            nftRedirectionScript({.port = 0, .trusted = {{inet_addr(c.address), c.prefix}}});
        // The closing brace is part of the search, so a longer prefix or a further element does
        // not match. The set is filled even with port 0.
        EXPECT_NE(script.find(std::string("trusted { ") + c.element + " }"), std::string::npos)
            << script;
    }
}

TEST(NftRedirectScriptTest, RuleOnlyWhileThePortIsSet) {
    // Port 0 means no redirection: both flushes remain, so that earlier subnets and an earlier
    // rule go away, and no rule follows.
    const std::string off = nftRedirectionScript({.port = 0, .trusted = {}});
    EXPECT_EQ(off,
              "flush set inet tavrel_netsift trusted\nflush chain inet tavrel_netsift output\n");
    const std::string on = nftRedirectionScript({.port = 8080, .trusted = {}});
    // Root's own connections, loopback and the trusted subnets are left out before the port is
    // looked at.
    EXPECT_NE(on.find("meta skuid != 0 ip daddr != 127.0.0.0/8 ip daddr != @trusted tcp dport "
                      "@redirected_ports redirect to :8080\n"),
              std::string::npos)
        << on;
}

} // namespace
} // namespace tavrel::kernel::host
