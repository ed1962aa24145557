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
// record is a read, which no node serves: EINVAL. The node's answer is waited for at most 60 s
// (ETIMEDOUT), or as a SysctlWaitScope of the calling thread says.
int writeSysctl(std::string_view fullName, std::span<const std::byte> record);

// While it lives, the sysctl writes of the constructing thread share one deadline, `budget`
// from now, and a host that did not answer one of them in time is not asked again: once a write
// timed out (ETIMEDOUT) or was cancelled (ECANCELED), the later ones fail at once the same way.
// A write whose deadline has passed fails with ETIMEDOUT before it is sent. `cancel`, when not
// -1, is a descriptor whose turning readable ends a write's wait at once (an eventfd the owner
// of a thread signals to stop it). Scopes nest; the innermost one rules.
//
// For: a command of several writes that must end in a known time whatever the host does (the
// host may be stopped or swapped out, and every write would otherwise wait its own 60 s).
class SysctlWaitScope {
  public:
    explicit SysctlWaitScope(std::chrono::milliseconds budget, int cancel = -1) noexcept;
    ~SysctlWaitScope();
    SysctlWaitScope(const SysctlWaitScope&) = delete;
    SysctlWaitScope& operator=(const SysctlWaitScope&) = delete;

    // The error every later write of this scope fails with at once, or 0 while the host answers.
    int stalled() const noexcept { return stalled_; }

  private:
    friend int writeSysctl(std::string_view, std::span<const std::byte>);

    std::chrono::steady_clock::time_point deadline_;
    int cancel_;
    int stalled_ = 0;
    SysctlWaitScope* previous_;
};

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
