// The machine's DNS servers, as live lookup needs them: the "nameserver" entries of the resolver
// configuration, in file order.
//
// For: ConfigureNQX. Not for: resolving names, or watching the resolver configuration for
// changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scankit {

// The addresses of the "nameserver" lines of resolver configuration text, in order. Comment
// lines ('#' or ';') and other options are skipped; a nameserver line without an address too.
std::vector<std::string> nameServersFromResolverText(std::string_view text);

// The addresses listed in kResolverConfiguration under the root prefix; none when it cannot be
// read.
std::vector<std::string> machineNameServers();

} // namespace scankit
