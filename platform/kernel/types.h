// Plain values that the kernel-interface layer and the code written against it share: who is
// acting (process and credential), times, and the error convention.
//
// Every operation of this layer answers 0 for success or an error number of the host (the
// values of <cerrno>), as the kernel's own interfaces do.
// Not for: the operations themselves (kernel.h).
#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::kernel {

using Pid = std::int32_t; // a process (thread-group) id
using Uid = std::uint32_t;

// A uid no process holds: what a credential of a process that has gone answers.
inline constexpr Uid kNoUid = static_cast<Uid>(-1);

// The identity an access is checked under (a kauth credential). Either a known uid, or a
// process whose effective uid is read on each use: the Linux host learns it from /proc, a file
// read that most accesses never need.
class Credential {
  public:
    // Where a credential of a process reads the effective uid; nothing when the process is gone.
    using UidLookup = std::optional<Uid> (*)(Pid);

    Credential() = default;
    Credential(Uid uid) : uid_(uid) {} // NOLINT(google-explicit-constructor): a uid is one
    static Credential ofProcess(Pid pid, UidLookup lookup) {
        Credential credential;
        credential.pid_ = pid;
        credential.lookup_ = lookup;
        return credential;
    }

    // kauth_cred_getuid; kNoUid for a process that has gone.
    Uid uid() const {
        if (lookup_ == nullptr) {
            return uid_;
        }
        return lookup_(pid_).value_or(kNoUid);
    }

  private:
    Uid uid_ = 0;
    Pid pid_ = 0;
    UidLookup lookup_ = nullptr;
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
