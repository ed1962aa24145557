// A sysctl node that user processes write to, and the write as its handler sees it: the bytes
// written and who wrote them. On the Linux host the node is a command socket; the writer's pid
// and uid are the kernel's (peer credentials).
// Not for: registering the node (Kernel::registerSysctl).
#pragma once

#include "platform/kernel/types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel::kernel {

inline constexpr std::uint32_t CTLFLAG_WR = 1u << 0;      // writable
inline constexpr std::uint32_t CTLFLAG_ANYBODY = 1u << 1; // writable by any user
inline constexpr std::uint32_t CTLFLAG_LOCKED = 1u << 2;  // handler runs without the sysctl lock

struct SysctlNode {
    std::string parent; // "machdep"
    std::string name;   // full name is parent + "." + name
    std::uint32_t flags = 0;
    std::string format;
    std::string description;

    std::string fullName() const { return parent + "." + name; }
};

class SysctlRequest {
  public:
    virtual ~SysctlRequest() = default;
    virtual Caller caller() const = 0;
    // Bytes the writer offered; 0 for a read or an empty write.
    virtual std::size_t newLength() const = 0;
    // SYSCTL_IN: copies the first into.size() bytes written; EINVAL when fewer were written.
    virtual int copyIn(std::span<std::byte> into) = 0;
};

// Runs on the writer's thread; any number at once.
class SysctlHandler {
  public:
    virtual ~SysctlHandler() = default;
    virtual int handle(SysctlRequest& request) = 0;
};

} // namespace tavrel::kernel
