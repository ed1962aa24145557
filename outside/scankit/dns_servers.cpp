#include "outside/scankit/dns_servers.h"

#include "platform/netconfig/name_servers.h"

namespace scankit {

// The reader lives in platform/netconfig, shared with the live-lookup HTTP client.
std::vector<std::string> nameServersFromResolverText(std::string_view text) {
    return netconfig::nameServersFromResolverText(text);
}

std::vector<std::string> machineNameServers() {
    return netconfig::machineNameServers();
}

} // namespace scankit
