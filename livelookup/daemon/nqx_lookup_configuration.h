// What the live-lookup configuration file ("/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist",
// written by the configuration daemon) tells the lookup daemon: the lookup domain
// (`NQXTopLevelDomain`, "nqx.invalid" when missing), and two optional keys that point it at a
// lookup server of the administrator's choice: `NQXDNSServers` (up to three addresses, which
// replace the machine's DNS servers) and `NQXDNSPort` (default 53). The file is read only when it
// can be trusted (platform/trustedfile); otherwise every value is its default.
//
// For: the daemon, at each configuration. Threads: any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

inline constexpr const char* kNQXDNSServers = "NQXDNSServers";
inline constexpr const char* kNQXDNSPort = "NQXDNSPort";
inline constexpr std::uint16_t kDefaultNQXDNSPort = 53;

struct NqxLookupConfiguration {
    std::string topLevelDomain;
    std::vector<std::string> dnsServers; // IP addresses only; empty: the machine's
    std::uint16_t dnsPort = kDefaultNQXDNSPort;
};

// Reads the file, logging why a file or value was refused.
NqxLookupConfiguration readNqxLookupConfiguration();

} // namespace tavrel
