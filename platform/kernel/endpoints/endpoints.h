// Where the Linux host puts the endpoints of a loaded kernel extension, and the sequenced-packet
// sockets both ends use: a kernel control "<name>" listens at <run dir>/com.tavrel/kctl/<name>,
// a sysctl node "<parent>.<name>" at <run dir>/com.tavrel/sysctl/<parent>.<name>. Messages keep
// their boundaries on these sockets, as kernel-control messages and sysctl writes do.
//
// A control connection opens with one 4-byte status message from the host (0, or the error
// number of the refusal) before anything else. A sysctl write is one message; its answer is one
// 4-byte error number. Both in native byte order.
// Not for: what travels on a connection after the status (the extension's wire formats).
#pragma once

#include "platform/posix/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::kernel::host {

// Resolved socket paths; "" when the name is not a safe file name.
std::string controlSocketPath(std::string_view controlName);
std::string sysctlSocketPath(std::string_view fullName);
// The lock a loaded extension's host holds while it runs.
std::string extensionLockPath(std::string_view bundleIdentifier);

// Takes the lock of `bundleIdentifier` without waiting (its folder is made when missing):
// valid while held; invalid with `error` EWOULDBLOCK when another host holds it.
UniqueFd lockExtension(std::string_view bundleIdentifier, int& error);
// Whether a host holds the lock of `bundleIdentifier` now.
bool extensionLoaded(std::string_view bundleIdentifier);

// A listening SOCK_SEQPACKET socket at `path` (a stale socket there is replaced), reachable by
// every local user (the host checks callers by their credentials); its folder is made when
// missing. Invalid with `error` set on failure.
UniqueFd listenSequencedPacket(const std::string& path, int& error);

// A connected SOCK_SEQPACKET socket; ENOENT when nobody listens at `path`.
UniqueFd connectSequencedPacket(const std::string& path, int& error);

// The status and answer messages: a native 32-bit error number.
using StatusMessage = std::int32_t;

} // namespace tavrel::kernel::host
