// The machine's DNS servers: the "nameserver" entries of the resolver configuration
// ("/etc/resolv.conf" under the root prefix), in file order. Live lookup sends its DNS queries
// to them and hands them to its HTTP client's resolver.
//
// Not for: resolving names, or watching the resolver configuration for changes.
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::netconfig {

inline constexpr std::string_view kResolverConfiguration = "/etc/resolv.conf";

// The addresses of the "nameserver" lines of resolver configuration text, in order. Comment
// lines ('#' or ';') and other options are skipped; a nameserver line without an address too.
std::vector<std::string> nameServersFromResolverText(std::string_view text);

// The addresses listed in kResolverConfiguration under the root prefix; none when it cannot be
// read.
std::vector<std::string> machineNameServers();

} // namespace tavrel::netconfig

// Callers written before the module moved into namespace tavrel.
namespace netconfig = tavrel::netconfig;
