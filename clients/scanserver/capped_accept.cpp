#include "clients/scanserver/capped_accept.h"

#include "platform/ipc/peer_credentials.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tavrel::scanclient {

void acceptCappedConnections(int listeningSocket, IPCConnectionDelegate* delegate,
                             const CappedAccept& rules,
                             const std::function<void(std::shared_ptr<IPCConnection>)>& adopt) {
    for (;;) {
        UniqueFd socket(::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                rules.log(log::Level::Error,
                          rules.serverName + ": accept failed: " + std::strerror(errno));
            }
            return;
        }
        std::string error;
        const auto peer = ipc::peerCredentials(socket.get(), &error);
        if (!peer) {
            rules.log(log::Level::Error, rules.serverName + ": no peer credentials: " + error);
            continue;
        }
        if (peer->uid != 0) {
            const std::size_t open = rules.openConnectionsOf(peer->uid);
            if (open >= rules.maxPerPlainUser) {
                rules.log(log::Level::Warning,
                          rules.serverName + ": refused a " + rules.socketName +
                              " connection of uid " + std::to_string(peer->uid) + " (pid " +
                              std::to_string(peer->pid) + "): " + std::to_string(open) +
                              " connections open");
                continue;
            }
        }
        // Serving ends: a client that does not read its answers has no more requests served.
        if (auto connection = IPCConnection::create(std::move(socket), delegate,
                                                    OutputBackpressure::PauseReading)) {
            adopt(std::move(connection));
        }
    }
}

} // namespace tavrel::scanclient
