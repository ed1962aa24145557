/*
 * Listens on a path and on its root-only companion, and hands accepted connections to the adopt
 * callback while capping how many each non-root uid may hold open. Both watches feed the same
 * admit, so the two sockets share the cap and the record of refusals. The count of open
 * connections comes from rules.openConnectionsOf; connectionEnded has to be told when one ends, so
 * that a run of refusals can be closed in the log. Destroying the state stops the watches and
 * removes the socket files.
 */
#include "clients/scanserver/capped_accept.h"

#include "platform/ipc/peer_credentials.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/refusal_episodes.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::scanclient {

namespace {

// A peer that closed before it was accepted, having sent nothing, asks for nothing. Dropping its
// connection at once keeps a storm of connect-and-close cheap enough that the queue of waiting
// connections moves on.
bool peerLeftWithoutAWord(int socket) {
    char byte = 0;
    // Zero means end of stream; a peer that is still open but silent gives -1, and waiting data
    // gives 1. Peeking leaves that byte for the connection to read.
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

// Kept on the heap because the watch callbacks capture its address; moving a CappedAcceptor moves
// only the pointer.
struct CappedAcceptor::State {
    CappedAccept rules;
    IPCConnectionDelegate* delegate = nullptr;
    std::function<void(std::shared_ptr<IPCConnection>)> adopt;
    RefusalEpisodes refusals;
    std::string path;
    std::string rootPath;
    UniqueFd socket;
    UniqueFd rootSocket;
    // Last, so that they are removed first: their callbacks use the members above.
    AcceptWatch watch;
    AcceptWatch rootWatch;

    ~State();
    void watchSocket(RunLoop& loop, int listeningSocket, AcceptWatch* into);
    void admit(UniqueFd connection);
};

CappedAcceptor::State::~State() {
    // The watches go before their sockets, so that neither is left watching a closed descriptor.
    rootWatch.remove();
    watch.remove();
    for (const auto& [listening, at] : {std::pair{&socket, &path}, {&rootSocket, &rootPath}}) {
        // A socket that was never opened leaves its path alone, which matters when listen fails
        // part way.
        if (*listening) {
            listening->reset();
            ::unlink(at->c_str());
        }
    }
}

void CappedAcceptor::State::watchSocket(RunLoop& loop, int listeningSocket, AcceptWatch* into) {
    AcceptWatch::Callbacks callbacks;
    callbacks.accepted = [this](UniqueFd connection) { admit(std::move(connection)); };
    callbacks.cannotAccept = [this](int error) {
        rules.log(log::Level::Error, rules.serverName + ": accept failed: " + std::strerror(error));
    };
    callbacks.acceptingAgain = [this](std::size_t failedAccepts) {
        rules.log(log::Level::Notice, rules.serverName + ": accepting again; " +
                                          std::to_string(failedAccepts) + " accepts failed");
    };
    *into = AcceptWatch(loop, listeningSocket, SOCK_CLOEXEC, kAcceptBurst, std::move(callbacks));
}

// Each early return closes the connection, as the UniqueFd is destroyed on the way out.
void CappedAcceptor::State::admit(UniqueFd connection) {
    if (peerLeftWithoutAWord(connection.get())) {
        return;
    }
    std::string error;
    const auto peer = ipc::peerCredentials(connection.get(), &error);
    if (!peer) {
        rules.log(log::Level::Error, rules.serverName + ": no peer credentials: " + error);
        return;
    }
    // Root is exempt from the cap. For other users the new connection is not yet counted: with a
    // limit of 8 it is admitted at 7 open and refused at 8.
    if (peer->uid != 0) {
        const std::size_t open = rules.openConnectionsOf(peer->uid);
        if (open >= rules.maxPerPlainUser) {
            // One warning opens a run of refusals for a uid; the rest are only counted, and
            // connectionEnded reports the number.
            if (refusals.refused(peer->uid)) {
                rules.log(log::Level::Warning,
                          rules.serverName + ": refused a " + rules.socketName +
                              " connection of uid " + std::to_string(peer->uid) + " (pid " +
                              std::to_string(peer->pid) + "): " + std::to_string(open) +
                              " connections open; further refusals are counted until one of "
                              "them ends");
            }
            return;
        }
    }
    // Serving ends: a client that does not read its answers has no more requests served.
    if (auto accepted = IPCConnection::create(std::move(connection), delegate,
                                              OutputBackpressure::PauseReading)) {
        adopt(std::move(accepted));
    }
}

CappedAcceptor::CappedAcceptor() noexcept = default;
CappedAcceptor::CappedAcceptor(CappedAcceptor&& other) noexcept = default;
CappedAcceptor& CappedAcceptor::operator=(CappedAcceptor&& other) noexcept = default;
CappedAcceptor::~CappedAcceptor() = default;

CappedAcceptor CappedAcceptor::listen(RunLoop& loop, const std::string& path,
                                      IPCConnectionDelegate* delegate, CappedAccept rules,
                                      std::function<void(std::shared_ptr<IPCConnection>)> adopt) {
    auto state = std::make_unique<State>();
    state->rules = std::move(rules);
    state->delegate = delegate;
    state->adopt = std::move(adopt);
    state->path = path;
    state->rootPath = IPCConnection::rootOnlySocketPath(path);
    // Should the second fail, the state's end removes the first.
    state->socket = IPCConnection::listeningSocketForServer(state->path);
    state->rootSocket =
        IPCConnection::listeningSocketForServer(state->rootPath, SocketReach::RootOnly);
    // Watching starts last: from here on admit may run, and it uses the rules, delegate and adopt
    // callback set above.
    state->watchSocket(loop, state->socket.get(), &state->watch);
    state->watchSocket(loop, state->rootSocket.get(), &state->rootWatch);
    CappedAcceptor acceptor;
    acceptor.state_ = std::move(state);
    return acceptor;
}

void CappedAcceptor::connectionEnded(uid_t uid) {
    // After stop, or in an acceptor that was default-constructed or moved from, there is no record
    // of refusals to close.
    if (state_ == nullptr) {
        return;
    }
    if (const std::size_t refused = state_->refusals.connectionEnded(uid); refused > 0) {
        state_->rules.log(log::Level::Notice,
                          state_->rules.serverName + ": accepting " + state_->rules.socketName +
                              " connections of uid " + std::to_string(uid) + " again; " +
                              std::to_string(refused) + " were refused");
    }
}

void CappedAcceptor::stop() {
    // Runs the state's destructor; a second call does nothing. Connections already adopted are not
    // touched, as the state does not hold them.
    state_.reset();
}

} // namespace tavrel::scanclient
