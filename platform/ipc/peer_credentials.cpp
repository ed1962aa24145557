/*
 * Asks the kernel, through SO_PEERCRED, who is at the other end of a socket, and builds the same
 * triple for this process.
 */
#include "platform/ipc/peer_credentials.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::ipc {

std::optional<PeerCredentials> peerCredentials(int socket, std::string* error) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        if (error != nullptr) {
            *error = std::string("cannot read peer credentials: ") + std::strerror(errno);
        }
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// Effective ids are used because Linux records those for SO_PEERCRED too, so both results compare
// like with like.
PeerCredentials ownCredentials() {
    return PeerCredentials{getpid(), geteuid(), getegid()};
}

} // namespace tavrel::ipc
