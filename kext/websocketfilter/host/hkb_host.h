// The host of the web kernel extension "com.tavrel.nke.hkb" on Linux: the extension loaded onto
// the Linux kernel layer, its IOKit service `com_tavrel_tervola_nke_ZTKNetsift` published and
// its user clients served (platform/kernel/linux/service_server.h), and the web traffic
// intercepted: the filter's redirection is carried out by nftables (nft_redirect.h), and each
// selector 0 call plays the asked connection's socket through the filter (socket_events.h). The
// program of the same name (hkb_host_main.cpp) runs one until SIGTERM, which deletes the nft
// table, then runs the service's stop (waiting for a running call) before the process exits.
// Without nftables (no CAP_NET_ADMIN or no nf_tables) the host logs why and serves without
// redirecting.
//
//     com.tavrel.nke.hkb [--ready-fd N] [--redirected-ports 80,443]
//
// --ready-fd names a descriptor on which "ready\n" is written once the service answers (the
// loader waits for it). --redirected-ports lists the destination ports that are redirected
// (80 and 443 by default), so that other programs' traffic keeps off the proxy. The kernel log
// goes to standard error.
// Not for: the extension's logic (kext/websocketfilter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::hkb::host {

struct HkbHostOptions {
    int readyFd = -1;
    std::vector<std::uint16_t> redirectedPorts = {80, 443};
};

// The options from the command line, or nothing (with the reason in `error`).
std::optional<HkbHostOptions> parseHkbHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error);

// Loads and serves until SIGTERM or SIGINT; the process's exit status.
int runHkbHost(const HkbHostOptions& options);

} // namespace tavrel::hkb::host
