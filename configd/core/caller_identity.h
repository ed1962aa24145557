// Who is asking the settings service: the caller's kernel-verified identity, and the rules that
// decide what it may do.
//
// Writes, restores and credential reads change or reveal what only an administrator may, so
// they are served to root and to whoever holds the preferences right "com.tavrel.preferences",
// the very right the desktop application's lock asks for: the lock and the daemon follow one
// rule. The right is asked of the authorization backend for the kernel-verified caller, without
// interaction; while the rights database does not define it yet (the scan server defines it at
// its start), members of the administrators' group pass. Registering defaults replaces what
// every later restore writes, so it is served to root only. A caller running as the daemon's own
// user counts as root: it could change the daemon's files itself (in production the daemon is
// root; under a test root it runs as whoever started it, and so does its own code calling the
// groups).
//
// A check runs on the daemon's loop; the backend answers within kRightCheckLimit (polkit's quiet
// time-out) and a check that runs out denies.
//
// Not for: finding out the identity (the IPC layer reports the peer's credentials).
#pragma once

#include <chrono>
#include <string_view>
#include <sys/types.h>

namespace tavrel {

struct CallerIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;

    // This process, as its own code calls the groups.
    static CallerIdentity thisProcess();
};

inline constexpr std::string_view kPreferencesRight = "com.tavrel.preferences";
inline constexpr std::chrono::milliseconds kRightCheckLimit{1000};

// Root or the daemon's own user.
bool mayRegisterDefaults(const CallerIdentity& caller);
// That, or a holder of kPreferencesRight (the administrators' group while it is undefined).
bool mayChangeSettings(const CallerIdentity& caller);
bool mayReadCredentials(const CallerIdentity& caller);

} // namespace tavrel
