// Who is asking the settings service: the caller's kernel-verified identity, and the rules that
// decide what it may do.
//
// Writes, restores and credential reads change or reveal what only an administrator may, so
// they are served to root and to members of the administrators' group; registering defaults
// replaces what every later restore writes, so it is served to root only. A caller running as
// the daemon's own user counts as root: it could change the daemon's files itself (in
// production the daemon is root; under a test root it runs as whoever started it, and so does
// its own code calling the groups).
//
// Not for: finding out the identity (the IPC layer reports the peer's credentials).
#pragma once

#include <sys/types.h>

namespace tavrel {

struct CallerIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;

    // This process, as its own code calls the groups.
    static CallerIdentity thisProcess();
};

// Root or the daemon's own user.
bool mayRegisterDefaults(const CallerIdentity& caller);
// That, or a member of the administrators' group.
bool mayChangeSettings(const CallerIdentity& caller);
bool mayReadCredentials(const CallerIdentity& caller);

} // namespace tavrel
