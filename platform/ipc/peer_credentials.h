// The kernel's word on who is at the other end of a local stream socket (SO_PEERCRED): the
// process id, user id and group id the peer had when it connected or started listening.
// These, not any token in the messages, are what a service authorises on and what a client
// checks a server's identity with.
//
// Not for: deciding what a user may do (each service's own rules, platform/security).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tavrel::ipc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);

    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// Credentials of the peer of a connected AF_UNIX socket; nullopt (and *error) when the kernel
// cannot tell.
std::optional<PeerCredentials> peerCredentials(int socket, std::string* error = nullptr);

// This process's own pid, effective uid and effective gid: the caller of a call made in process.
PeerCredentials ownCredentials();

} // namespace tavrel::ipc
