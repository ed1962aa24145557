// The daemon's side of the kernel interfaces on Linux: connecting to a kernel control by name,
// writing a sysctl node by name (sysctlbyname), and loading a kernel extension by its bundle
// identifier. The endpoints are those a loaded extension's host serves
// (platform/kernel/endpoints/endpoints.h).
// Not for: the messages exchanged on a connection (each extension's wire formats).
#pragma once

#include "platform/posix/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel::client {

// A connection to the kernel control `name` (unit 0: the host chooses the unit): 0 and the
// connected sequenced-packet socket, ENOENT when no such control is registered, or the
// refusal (EPERM for a non-root caller of a privileged control).
int connectControl(std::string_view name, UniqueFd& connection);

// One write of `record` to the sysctl node `fullName` ("machdep.kvq"): 0 or the node's error
// number; ENOENT when no such node exists. "kern.vigimon" never exists on this system. An empty
// record is a read, which no node serves: EINVAL.
int writeSysctl(std::string_view fullName, std::span<const std::byte> record);

struct LoadOptions {
    // Arguments for the host program (tests use them to choose marks and time-outs).
    std::vector<std::string> arguments;
    // How long to wait for the endpoints of a started host.
    std::chrono::milliseconds wait{10000};
};

// Loads the kernel extension `bundleIdentifier` ("com.tavrel.kext.kvq"): 0 at once when its
// endpoints are there; otherwise starts its host program, <extensions dir>/<bundle identifier>,
// and waits until the endpoints answer. ENOENT when there is no such host program, ETIMEDOUT
// when its endpoints did not come up in time (the host is then stopped), ECHILD when the host
// exited first, or the error of starting it. The host runs detached (its parent is init).
int loadExtension(std::string_view bundleIdentifier, const LoadOptions& options = {});

} // namespace tavrel::kernel::client
