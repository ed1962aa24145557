#include "platform/netconfig/name_servers.h"

#include "platform/paths/paths.h"
#include "platform/posix/bounded_read.h"

#include <sstream>

namespace tavrel::netconfig {

namespace {

// A resolver configuration is a few lines; anything larger is not one.
constexpr std::size_t kMaxResolverConfigurationSize = 64 * 1024;

} // namespace

std::vector<std::string> nameServersFromResolverText(std::string_view text) {
    std::vector<std::string> servers;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (!(words >> keyword) || keyword != "nameserver") {
            continue;
        }
        if (words >> address && address[0] != '#' && address[0] != ';') {
            servers.push_back(std::move(address));
        }
    }
    return servers;
}

std::vector<std::string> machineNameServers() {
    const tavrel::BoundedRead file =
        tavrel::readRegularFile(tavrel::paths::resolve(kResolverConfiguration),
                                kMaxResolverConfigurationSize, tavrel::LinkPolicy::Follow);
    if (!file) {
        return {};
    }
    return nameServersFromResolverText(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
}

} // namespace tavrel::netconfig
