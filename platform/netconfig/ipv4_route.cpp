#include "platform/netconfig/ipv4_route.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrel::netconfig {
namespace {
constexpr unsigned long kRouteUp = 0x1; // RTF_UP
}

bool hasIPv4DefaultRoute(const std::string& routeTable) {
    std::ifstream table(routeTable);
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> interface >> destination >> gateway >> flags >> refs >> use >> metric >>
              mask)) {
            continue;
        }
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination == "00000000" && mask == "00000000" && (flagBits & kRouteUp) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace tavrel::netconfig
