// Plain values that the kernel-interface layer and the code written against it share: who is
// acting (process and credential), times, and the error convention.
//
// Every operation of this layer answers 0 for success or an error number of the host (the
// values of <cerrno>), as the kernel's own interfaces do.
// Not for: the operations themselves (kernel.h).
#pragma once

#include <cstdint>

namespace tavrel::kernel {

using Pid = std::int32_t; // a process (thread-group) id
using Uid = std::uint32_t;

// The identity an access is checked under (a kauth credential).
struct Credential {
    Uid uid = 0;
};

// A file-system context: the process that acts and its credential. Copied by value, so holding
// one keeps nothing of the host alive.
struct Context {
    Pid pid = 0;
    Credential credential;
};

// Who wrote a sysctl or opened a kernel-control connection, as the host learnt it from the
// kernel (never from the caller's own word).
struct Caller {
    Pid pid = 0;
    Uid uid = 0;
};

inline bool isRoot(const Caller& caller) {
    return caller.uid == 0;
}

struct TimeSpec {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    bool operator==(const TimeSpec&) const = default;
};

} // namespace tavrel::kernel
