// The IPv4 subnet test the web extension and the web-protection daemon share: whether two
// addresses agree in their leading `prefixLength` bits. A prefix length of 0 matches every
// address; lengths above 32 count as 32.
// Not for: IPv6, or parsing subnet texts.
#pragma once

#include <cstdint>

// Both addresses in network byte order.
bool ZTKIPv4SubnetRangeMatch(std::uint32_t addressA, std::uint32_t addressB,
                             std::uint32_t prefixLength);
