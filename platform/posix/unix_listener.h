// A listening AF_UNIX stream socket at a path, for daemons that serve others there: its mode is
// set on the path before listen(), so nobody can connect while the mode is still wider, and
// without the process-wide umask, which other threads rely on. The path's folder must be one
// only the daemon's user can change (the mode is set through the path).
//
// Not for: clients (connect), or anything about what is served.
// Threads: any.
#pragma once

#include "platform/posix/unique_fd.h"

#include <string>
#include <sys/types.h>

namespace tavrel {

enum class UnixListenResult {
    Listening,
    AlreadyServed, // another process listens at the path; it was left alone
    Failed,        // errno tells why
};

// Binds (replacing a stale socket file nobody listens on), sets `mode`, listens with a backlog of
// SOMAXCONN. The socket is non-blocking and close-on-exec.
UnixListenResult listenOnUnixPath(const std::string& path, mode_t mode, UniqueFd* listener);

} // namespace tavrel
