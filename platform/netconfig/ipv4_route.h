// Whether the machine has an IPv4 default route, which is what the suite takes for "the global
// IPv4 state is present": with none, nothing on the network can be reached. Read from the
// kernel's routing table of the calling process's network namespace ("/proc/net/route").
// Threads: any.
#pragma once

#include <string>

namespace tavrel::netconfig {

// True when an IPv4 route to 0.0.0.0/0 is up; `routeTable` names the table to read (tests).
bool hasIPv4DefaultRoute(const std::string& routeTable = "/proc/net/route");

} // namespace tavrel::netconfig
