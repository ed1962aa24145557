/*
 * Reads IPv4 addresses and ranges from text and decides whether an approved site covers a URL or
 * an address. Range handling goes through parseRange, so the breakdown into components and the
 * subnet test accept the same texts. Name tests compare views cut from the caller's text, which
 * must outlive them. A text that fails to parse travels as nullopt inside and comes out as false.
 * Parsed addresses stay in network byte order, and no state is kept between calls.
 */
#include "web/addresses/socket_address_data.h"

#include "kext/websocketfilter/subnet/subnet_match.h"
#include "web/engine/uri.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <strings.h>

namespace tavrel::web::ZTKSocketAddressData {

namespace {

// IPv6 address bytes start after length, family, port and flow information.
constexpr std::size_t kIPv4AddressOffset = 4;
// One length byte, one family byte and two port bytes make 4; four bytes of flow information bring
// the IPv6 address to 8.
constexpr std::size_t kIPv6AddressOffset = 8;
constexpr std::uint32_t kMaxPrefixLength = 32;
// "32" is the longest prefix; more digits are refused before they can overflow.
constexpr std::size_t kMaxPrefixDigits = 2;

// inet_aton's reading of the text (dotted forms of one to four parts, octal and hex included);
// network byte order.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    // Every request's decision reads addresses: a short text is terminated on the stack. NUL
    // inside the text is refused, as inet_aton would stop there.
    constexpr std::size_t kStackText = 64;
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Zero-filled, so the copy below needs no terminator of its own: 63 characters still leave a
    // final NUL, while 64 go to the heap.
    std::array<char, kStackText> onStack{};
    std::string onHeap;
    const char* terminated = onStack.data();
    if (text.size() < kStackText) {
        std::memcpy(onStack.data(), text.data(), text.size());
    } else {
        onHeap = text;
        terminated = onHeap.c_str();
    }
    in_addr parsed{};
    if (inet_aton(terminated, &parsed) == 0) {
        return std::nullopt;
    }
    return parsed.s_addr;
}

// Checks digits by hand, so signs, blanks and trailing letters are refused. "08" gives 8, "33"
// fails the range check and "008" fails on length.
std::optional<std::uint32_t> parsePrefix(std::string_view text) {
    if (text.empty()) {
        return kMaxPrefixLength;
    }
    if (text.size() > kMaxPrefixDigits) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    if (value > kMaxPrefixLength) {
        return std::nullopt;
    }
    return value;
}

struct Range {
    std::uint32_t address; // network byte order
    std::uint32_t prefixLength;
};

std::optional<Range> parseRange(std::string_view range) {
    const std::size_t slash = range.find('/');
    // Stays empty when there is no slash, which parsePrefix reads as 32, a single address.
    std::string_view prefixText;
    std::string_view addressText = range;
    if (slash != std::string_view::npos) {
        addressText = range.substr(0, slash);
        prefixText = range.substr(slash + 1);
        if (prefixText.find('/') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::optional<std::uint32_t> address = parseIPv4(addressText);
    if (!address) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> prefixLength = parsePrefix(prefixText);
    if (!prefixLength) {
        return std::nullopt;
    }
    return Range{*address, *prefixLength};
}

bool hostEqualsSite(std::string_view host, std::string_view site) {
    // Equal sizes come first: they keep strncasecmp within both views, which need not end in NUL.
    return host.size() == site.size() && strncasecmp(host.data(), site.data(), host.size()) == 0;
}

// The site's labels are the host's last ones exactly when the host is the site or ends with a
// dot and the site: labels joined by their dots give the name back.
bool siteIsBaseDomainOfHost(std::string_view host, std::string_view site) {
    if (host.empty() || !host.ends_with(site)) {
        return false;
    }
    return host.size() == site.size() || host[host.size() - site.size() - 1] == '.';
}

} // namespace

std::string addressStringForConnectionAddressData(const tavrel::kernel::SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == tavrel::kernel::AF_INET_KERNEL) {
        in_addr ipv4{};
        // Copied out because a byte array promises no alignment for in_addr.
        std::memcpy(&ipv4, &address.bytes[kIPv4AddressOffset], sizeof ipv4);
        return inet_ntop(AF_INET, &ipv4, text, sizeof text) != nullptr ? text : "";
    }
    if (address.family() == tavrel::kernel::AF_INET6_KERNEL) {
        in6_addr ipv6{};
        std::memcpy(&ipv6, &address.bytes[kIPv6AddressOffset], sizeof ipv6);
        return inet_ntop(AF_INET6, &ipv6, text, sizeof text) != nullptr ? text : "";
    }
    return "";
}

bool componentsForIPv4Range(std::string_view range, std::array<std::uint8_t, 4>* address,
                            std::uint32_t* prefixLength) {
    const std::optional<Range> parsed = parseRange(range);
    if (!parsed) {
        return false;
    }
    if (address != nullptr) {
        std::memcpy(address->data(), &parsed->address, address->size());
    }
    if (prefixLength != nullptr) {
        *prefixLength = parsed->prefixLength;
    }
    return true;
}

std::string_view hostOfText(std::string_view text) {
    return ZTK::URI::hostIn(text);
}

bool isEqualToHostName(std::string_view site, const std::string& url) {
    return hostEqualsSite(hostOfText(url), site);
}

bool isBaseDomainForHost(std::string_view site, const std::string& url) {
    return siteIsBaseDomainOfHost(hostOfText(url), site);
}

bool isInSubnetRange(std::string_view address, std::string_view range) {
    const std::optional<std::uint32_t> parsedAddress = parseIPv4(address);
    const std::optional<Range> parsedRange = parseRange(range);
    // A refused prefix ends here, so the matcher only sees lengths from 0 to 32.
    if (!parsedAddress || !parsedRange) {
        return false;
    }
    return ZTKIPv4SubnetRangeMatch(*parsedAddress, parsedRange->address, parsedRange->prefixLength);
}

bool isNetworkEquivalentTo(std::string_view site, const std::string& text) {
    return isNetworkEquivalentTo(site, text, hostOfText(text));
}

bool isNetworkEquivalentTo(std::string_view site, std::string_view text, std::string_view host) {
    // The range test runs last, so text is parsed as an address only when both name tests fail.
    return hostEqualsSite(host, site) || siteIsBaseDomainOfHost(host, site) ||
           isInSubnetRange(text, site);
}

bool isPrivateIPv4Address(std::string_view address) {
    const std::optional<std::uint32_t> parsed = parseIPv4(address);
    if (!parsed) {
        return false;
    }
    const std::uint32_t host = ntohl(*parsed);
    const std::uint32_t first = host >> 24;
    return first == 10 || first == 127 || (host >> 16) == 0xC0A8 || (host >> 20) == 0xAC1;
}

} // namespace tavrel::web::ZTKSocketAddressData
