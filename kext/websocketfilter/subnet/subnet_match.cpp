#include "kext/websocketfilter/subnet/subnet_match.h"

#include <arpa/inet.h>

bool ZTKIPv4SubnetRangeMatch(std::uint32_t addressA, std::uint32_t addressB,
                             std::uint32_t prefixLength) {
    // Shifting a 32-bit value by 32 is undefined, so the whole and the empty prefix are spelt
    // out: no bit compared for 0, every bit for 32 and above.
    const std::uint32_t hostMask = prefixLength == 0    ? 0u
                                   : prefixLength >= 32 ? 0xffffffffu
                                                        : 0xffffffffu << (32 - prefixLength);
    return ((addressA ^ addressB) & htonl(hostMask)) == 0;
}
