// The host of the on-access kernel extension "com.tavrel.kext.kvq" on Linux: the extension
// loaded onto the Linux kernel layer, its endpoints served, and fanotify interception feeding
// its vnode listener. The program of the same name (kvq_host_main.cpp) runs one until SIGTERM.
//
//     com.tavrel.kext.kvq [--mark-directory PATH]... [--mark-mount PATH]...
//                         [--mark-filesystem PATH]... [--wait-limit-ms N]
//                         [--accessing-threads N] [--ready-fd N] [--fail-reading-after N]
//
// Without any mark, the file system of "/" is marked when the suite runs under the real root,
// and nothing under a temporary root (TAVREL_ROOT), where only its endpoints are served.
// --wait-limit-ms cuts every wait of the extension (600 s) for tests; --ready-fd names a
// descriptor on which "ready\n" is written once the endpoints answer (the loader waits for it);
// --fail-reading-after makes every read of the interception group after the first N fail, so
// that tests can see the host end on a broken group.
//
// The host ends on SIGTERM or SIGINT with status 0, and with a failure status when the
// interception broke: then the next load starts a new host. Either way it unloads in order:
// daemons disconnected, interception stopped, the extension unloaded.
// Not for: the extension's logic (kext/onaccess).
#pragma once

#include "platform/kernel/linux/fanotify_interceptor.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::kvq::host {

struct KvqHostOptions {
    kernel::host::InterceptionOptions interception;
    std::chrono::nanoseconds waitLimit = std::chrono::nanoseconds::max(); // no cut by default
    int readyFd = -1;
    // When the interception cannot start (no root, no permission events), the host still
    // serves its endpoints instead of failing. Only for the guard of a root prefix by default.
    bool interceptionOptional = false;
};

// The options from the command line, or nothing (with the reason in `error`).
std::optional<KvqHostOptions> parseKvqHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error);

// Loads and serves until SIGTERM or SIGINT, or until the interception fails; the process's
// exit status.
int runKvqHost(const KvqHostOptions& options);

} // namespace tavrel::kvq::host
