/*
 * Starts from the default values and replaces each one for which the file holds a usable value. A
 * bad value leaves its own default in place and does not stop the other keys from being read.
 */
#include "livelookup/daemon/nqx_lookup_configuration.h"

#include "livelookup/daemon/nqxd_log.h"
#include "livelookup/facade/ztk_nqx_interface.h"
#include "outside/scankit/live_lookup_file.h"
#include "platform/netconfig/network_configuration.h"
#include "platform/paths/paths.h"
#include "platform/trustedfile/trusted_file.h"

#include <arpa/inet.h>

namespace tavrel {
namespace {

using log::Level;

bool isIPAddress(const std::string& text) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::vector<std::string> dnsServersOf(const pl::Value& value) {
    std::vector<std::string> servers;
    const pl::Array* list = value.ifArray();
    if (list == nullptr) {
        return servers;
    }
    for (const pl::Value& entry : *list) {
        const std::string* address = entry.ifString();
        if (address == nullptr || !isIPAddress(*address)) {
            nqxd_log(Level::Warning, "Ignoring an entry of %s that is no IP address",
                     kNQXDNSServers);
            continue;
        }
        // Addresses beyond the limit are dropped without a log line, but the loop goes on, so
        // later bad entries are still reported.
        if (servers.size() < netconfig::kMaxDnsServerAddresses) {
            servers.push_back(*address);
        }
    }
    return servers;
}

} // namespace

NqxLookupConfiguration readNqxLookupConfiguration() {
    NqxLookupConfiguration configuration;
    configuration.topLevelDomain = ZTKNQX_DEFAULT_TOP_LEVEL_DOMAIN;
    std::string refusal;
    const std::optional<pl::Dictionary> file =
        readTrustedDictionary(paths::kLiveLookupConfiguration, refusal);
    if (!refusal.empty()) {
        nqxd_log(Level::Warning, "%s", refusal.c_str());
    }
    if (!file) {
        return configuration;
    }
    if (const auto domain = file->find(scankit::kNQXTopLevelDomain); domain != file->end()) {
        const std::string* text = domain->second.ifString();
        if (text != nullptr && !text->empty()) {
            configuration.topLevelDomain = *text;
        }
    }
    if (const auto servers = file->find(kNQXDNSServers); servers != file->end()) {
        // A value that is no array, or one without a valid address, gives an empty list, which
        // means the machine's own servers.
        configuration.dnsServers = dnsServersOf(servers->second);
    }
    if (const auto port = file->find(kNQXDNSPort); port != file->end()) {
        const std::optional<std::int64_t> number = port->second.ifInteger();
        // The range is checked before the cast to 16 bits, which would otherwise turn 65589 into
        // 53.
        if (number && *number >= 1 && *number <= 65535) {
            configuration.dnsPort = static_cast<std::uint16_t>(*number);
        } else {
            nqxd_log(Level::Warning, "Ignoring %s: not a port number", kNQXDNSPort);
        }
    }
    return configuration;
}

} // namespace tavrel
