// The web-protection daemon's small address functions: a kernel socket address as text, the
// IPv4 range form of an approved site, whether an approved site matches a URL or an address,
// and which IPv4 addresses are private. Free functions over strings, named after the string
// category they extend.
//
// An approved site is tried three ways: as a host name against a URL's host (any case), as a
// base domain against the trailing labels of a URL's host (exact case), and as an IPv4 range
// ("a.b.c.d" or "a.b.c.d/prefix", the address in any form inet_aton reads) against an address
// text. A URL never parses as an address, and an address text has no host.
// Threads: pure functions; any thread.
// Not for: IPv6 ranges, name resolution.
#pragma once

#include "platform/kernel/socket_filter.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::web::ZTKSocketAddressData {

// The address of a kernel socket address as text: dotted IPv4 for family 2, IPv6 text for
// family 30; empty for any other family.
std::string addressStringForConnectionAddressData(const tavrel::kernel::SocketAddress& address);

// Parses an IPv4 range. The prefix, when the text has a non-empty one after its "/", must be a
// decimal number from 0 to 32; without one it is 32. False for anything else (more than one
// "/", an address inet_aton refuses, a prefix such as "abc", "-1" or "33"), leaving the outputs
// as they were. Either output may be null. The address comes out in network byte order.
bool componentsForIPv4Range(std::string_view range, std::array<std::uint8_t, 4>* address,
                            std::uint32_t* prefixLength);

// The URL's host equals the site, ignoring case.
bool isEqualToHostName(std::string_view site, const std::string& url);
// The site's labels equal the last labels of the URL's host, case-sensitively.
bool isBaseDomainForHost(std::string_view site, const std::string& url);
// The address text lies in the range (both must parse).
bool isInSubnetRange(std::string_view address, std::string_view range);
// The site matches the URL or address text in any of the three ways.
bool isNetworkEquivalentTo(std::string_view site, const std::string& text);
// The host the tests above read from a URL or address text (empty for an address text), so that
// a text tried against many sites is parsed once. A view into the text.
std::string_view hostOfText(std::string_view text);
// isNetworkEquivalentTo for a text whose host is hostOfText(text).
bool isNetworkEquivalentTo(std::string_view site, std::string_view text, std::string_view host);
// 10/8, 127/8, 192.168/16 or 172.16/12.
bool isPrivateIPv4Address(std::string_view address);

} // namespace tavrel::web::ZTKSocketAddressData
