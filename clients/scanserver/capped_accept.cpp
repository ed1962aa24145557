#include "clients/scanserver/capped_accept.h"

#include "platform/ipc/peer_credentials.h"
#include "platform/posix/unique_fd.h"

#include <cstring>
#include <sys/socket.h>

namespace tavrel::scanclient {

namespace {

void admit(UniqueFd socket, IPCConnectionDelegate* delegate, const CappedAccept& rules,
           const std::function<void(std::shared_ptr<IPCConnection>)>& adopt) {
    std::string error;
    const auto peer = ipc::peerCredentials(socket.get(), &error);
    if (!peer) {
        rules.log(log::Level::Error, rules.serverName + ": no peer credentials: " + error);
        return;
    }
    if (peer->uid != 0) {
        const std::size_t open = rules.openConnectionsOf(peer->uid);
        if (open >= rules.maxPerPlainUser) {
            rules.log(log::Level::Warning, rules.serverName + ": refused a " + rules.socketName +
                                               " connection of uid " + std::to_string(peer->uid) +
                                               " (pid " + std::to_string(peer->pid) +
                                               "): " + std::to_string(open) + " connections open");
            return;
        }
    }
    // Serving ends: a client that does not read its answers has no more requests served.
    if (auto connection =
            IPCConnection::create(std::move(socket), delegate, OutputBackpressure::PauseReading)) {
        adopt(std::move(connection));
    }
}

} // namespace

AcceptWatch acceptCappedConnections(RunLoop& loop, int listeningSocket,
                                    IPCConnectionDelegate* delegate, CappedAccept rules,
                                    std::function<void(std::shared_ptr<IPCConnection>)> adopt) {
    auto shared = std::make_shared<const CappedAccept>(std::move(rules));
    AcceptWatch::Callbacks callbacks;
    callbacks.accepted = [shared, delegate, adopt = std::move(adopt)](UniqueFd socket) {
        admit(std::move(socket), delegate, *shared, adopt);
    };
    callbacks.cannotAccept = [shared](int error) {
        shared->log(log::Level::Error,
                    shared->serverName + ": accept failed: " + std::strerror(error));
    };
    return AcceptWatch(loop, listeningSocket, SOCK_CLOEXEC, kAcceptBurst, std::move(callbacks));
}

} // namespace tavrel::scanclient
