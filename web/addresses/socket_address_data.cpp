#include "web/addresses/socket_address_data.h"

#include "kext/websocketfilter/subnet/subnet_match.h"
#include "web/engine/uri.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <strings.h>
#include <vector>

namespace tavrel::web::ZTKSocketAddressData {

namespace {

// IPv6 address bytes start after length, family, port and flow information.
constexpr std::size_t kIPv4AddressOffset = 4;
constexpr std::size_t kIPv6AddressOffset = 8;
constexpr std::uint32_t kMaxPrefixLength = 32;
// "32" is the longest prefix; more digits are refused before they can overflow.
constexpr std::size_t kMaxPrefixDigits = 2;

// inet_aton's reading of the text (dotted forms of one to four parts, octal and hex included);
// network byte order.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    const std::string terminated(text);
    in_addr parsed{};
    if (terminated.size() != std::strlen(terminated.c_str()) ||
        inet_aton(terminated.c_str(), &parsed) == 0) {
        return std::nullopt;
    }
    return parsed.s_addr;
}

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

std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(name.substr(start));
            return parts;
        }
        parts.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

} // namespace

std::string addressStringForConnectionAddressData(const tavrel::kernel::SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == tavrel::kernel::AF_INET_KERNEL) {
        in_addr ipv4{};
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

bool isEqualToHostName(std::string_view site, const std::string& url) {
    const std::string host = ZTK::URI(url).host();
    return host.size() == site.size() && strncasecmp(host.data(), site.data(), host.size()) == 0;
}

bool isBaseDomainForHost(std::string_view site, const std::string& url) {
    const std::string host = ZTK::URI(url).host();
    if (host.empty()) {
        return false;
    }
    const std::vector<std::string_view> hostLabels = labels(host);
    const std::vector<std::string_view> siteLabels = labels(site);
    if (siteLabels.size() > hostLabels.size()) {
        return false;
    }
    const std::size_t skipped = hostLabels.size() - siteLabels.size();
    for (std::size_t index = 0; index < siteLabels.size(); ++index) {
        if (hostLabels[skipped + index] != siteLabels[index]) {
            return false;
        }
    }
    return true;
}

bool isInSubnetRange(std::string_view address, std::string_view range) {
    const std::optional<std::uint32_t> parsedAddress = parseIPv4(address);
    const std::optional<Range> parsedRange = parseRange(range);
    if (!parsedAddress || !parsedRange) {
        return false;
    }
    return ZTKIPv4SubnetRangeMatch(*parsedAddress, parsedRange->address, parsedRange->prefixLength);
}

bool isNetworkEquivalentTo(std::string_view site, const std::string& text) {
    return isEqualToHostName(site, text) || isBaseDomainForHost(site, text) ||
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
