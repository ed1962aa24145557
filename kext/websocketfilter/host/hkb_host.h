// The host of the web kernel extension "com.tavrel.nke.hkb" on Linux: the extension loaded onto
// the Linux kernel layer, its IOKit service `com_tavrel_tervola_nke_ZTKNetsift` published and
// its user clients served (platform/kernel/linux/service_server.h). Sockets of browsers are not
// intercepted yet: the filter is registered and configured, but no socket reaches it. The
// program of the same name (hkb_host_main.cpp) runs one until SIGTERM, which runs the
// service's stop (waiting for a running call) before the process exits.
//
//     com.tavrel.nke.hkb [--ready-fd N]
//
// --ready-fd names a descriptor on which "ready\n" is written once the service answers (the
// loader waits for it). The kernel log goes to standard error.
// Not for: the extension's logic (kext/websocketfilter).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel::hkb::host {

struct HkbHostOptions {
    int readyFd = -1;
};

// The options from the command line, or nothing (with the reason in `error`).
std::optional<HkbHostOptions> parseHkbHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error);

// Loads and serves until SIGTERM or SIGINT; the process's exit status.
int runHkbHost(const HkbHostOptions& options);

} // namespace tavrel::hkb::host
