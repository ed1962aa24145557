// The address functions over one table of range texts and one of site matches, plus the socket
// address texts and the private ranges.

#include "web/addresses/socket_address_data.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

namespace {

namespace sites = tavrel::web::ZTKSocketAddressData;
using Bytes = std::array<std::uint8_t, 4>;

struct RangeCase {
    const char* range;
    bool parses;
    Bytes address;
    std::uint32_t prefixLength;
};

TEST(ApprovedSiteRangeTest, RangeTextsParseOrAreRefused) {
    const RangeCase cases[] = {
        {"10.1.0.0/16", true, {10, 1, 0, 0}, 16},
        {"192.0.2.7", true, {192, 0, 2, 7}, 32},
        {"192.0.2.7/", true, {192, 0, 2, 7}, 32},
        {"1.2.3.4/", true, {1, 2, 3, 4}, 32},
        {"10.0.0.0/0", true, {10, 0, 0, 0}, 0},
        {"10.0.0.0/32", true, {10, 0, 0, 0}, 32},
        {"10.0.0.0/08", true, {10, 0, 0, 0}, 8},
        {"012.0.0.1/8", true, {10, 0, 0, 1}, 8},       // octal part
        {"0x0a.0x01.0.0/16", true, {10, 1, 0, 0}, 16}, // hex parts
        {"10.65536/16", true, {10, 1, 0, 0}, 16},      // two-part form
        {"167772161", true, {10, 0, 0, 1}, 32},        // one-part form
        {"192.0.2.7//", false, {}, 0},
        {"10.0.0.0/8/8", false, {}, 0},
        {"10.0.0.0/33", false, {}, 0},
        {"10.0.0.0/-1", false, {}, 0},
        {"10.0.0.0/abc", false, {}, 0},
        {"10.0.0.0/8abc", false, {}, 0},
        {"10.0.0.0/ 8", false, {}, 0},
        {"10.0.0.0/+8", false, {}, 0},
        {"10.0.0.0/4294967304", false, {}, 0}, // 2^32 + 8 must not wrap to 8
        {"09.0.0.0/8", false, {}, 0},          // not octal
        {"www.example.com", false, {}, 0},
        {"", false, {}, 0},
        {"/8", false, {}, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.range);
        Bytes address{9, 9, 9, 9};
        std::uint32_t prefixLength = 99;
        EXPECT_EQ(sites::componentsForIPv4Range(c.range, &address, &prefixLength), c.parses);
        if (c.parses) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(prefixLength, c.prefixLength);
        } else {
            EXPECT_EQ(address, (Bytes{9, 9, 9, 9}));
            EXPECT_EQ(prefixLength, 99u);
        }
        EXPECT_EQ(sites::componentsForIPv4Range(c.range, nullptr, nullptr), c.parses);
    }
}

struct MatchCase {
    const char* site;
    const char* text;
    bool matches;
};

TEST(ApprovedSiteMatchTest, SiteMatchesUrlsByNameAndAddressesByRange) {
    const MatchCase cases[] = {
        {"www.Example.com", "http://WWW.example.COM/index.html", true}, // whole host, any case
        {"example.com", "http://www.example.com/", true},               // base domain
        {"example.com", "http://www.EXAMPLE.com/", false},       // base domain keeps its case
        {"ample.com", "http://www.example.com/", false},         // labels, not a text suffix
        {"a.www.example.com", "http://www.example.com/", false}, // more labels than the host
        {"example.com", "http://example.com.evil.net/", false},
        {"10.1.0.0/16", "10.1.2.3", true},
        {"10.2.0.0/16", "10.1.2.3", false},
        {"10.1.0.0/16", "http://10.1.2.3/", false}, // a URL never matches by range
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.0.0.0/abc", "203.0.113.9", false}, // would read as /0 and approve everything
        {"10.0.0.0/33", "10.0.0.0", false},
        {"10.0.0.0/-1", "203.0.113.9", false},
        {"", "203.0.113.9", false}, // an address has no host to equal an empty site
        {"", "http://www.example.com/", false},
        {"", "http://www.example.com./", true}, // the empty last label of a rooted name
        {"com", "http://www.example.com/", true},
        {".com", "http://www.example.com/", false}, // labels "" and "com"
        {"example.com.", "http://www.example.com./", true},
        {"www.example.com", "http://www.example.com/", true}, // all the labels
        // inet_aton stops at white space: the same address before a short and a long tail.
        {"10.1.2.3", "10.1.2.3 tail", true},
        {"10.1.2.3", "10.1.2.3 tail that is longer than the sixty-four bytes of a short text",
         true},
        {"10.1.2.3", "10.1.2.3tail", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.site) + " ~ " + c.text);
        EXPECT_EQ(sites::isNetworkEquivalentTo(c.site, c.text), c.matches);
    }
}

TEST(ApprovedSiteMatchTest, SubnetTestNeedsAnAddressText) {
    EXPECT_TRUE(sites::isInSubnetRange("10.1.2.3", "10.1.0.0/16"));
    EXPECT_FALSE(sites::isInSubnetRange("not an address", "0.0.0.0/0"));
    EXPECT_FALSE(sites::isInSubnetRange("10.1.2.3", "10.1.0.0/x"));
}

TEST(PrivateAddressTest, PrivateRangesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},        {"127.0.0.1", true},      {"192.168.1.20", true},
        {"172.16.0.0", true},      {"172.31.255.255", true}, {"172.32.0.0", false},
        {"172.15.255.255", false}, {"169.254.1.1", false},   {"192.169.0.1", false},
        {"11.0.0.1", false},       {"example.com", false},   {"", false},
    };
    for (const auto& [address, isPrivate] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(sites::isPrivateIPv4Address(address), isPrivate);
    }
}

TEST(SocketAddressTextTest, IPv4AndIPv6Families) {
    tavrel::kernel::SocketAddress ipv4 =
        tavrel::kernel::SocketAddress::ipv4(inet_addr("192.0.2.7"), htons(443));
    EXPECT_EQ(sites::addressStringForConnectionAddressData(ipv4), "192.0.2.7");

    tavrel::kernel::SocketAddress ipv6;
    ipv6.bytes[0] = std::byte{28};
    ipv6.bytes[1] = std::byte{tavrel::kernel::AF_INET6_KERNEL};
    in6_addr address{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &address), 1);
    std::memcpy(&ipv6.bytes[8], &address, sizeof address);
    EXPECT_EQ(sites::addressStringForConnectionAddressData(ipv6), "2001:db8::7");

    tavrel::kernel::SocketAddress unix;
    unix.bytes[1] = std::byte{1};
    EXPECT_EQ(sites::addressStringForConnectionAddressData(unix), "");
}

} // namespace
