// Accepting on the scan server's listening sockets (the scan socket, the quarantine socket): each
// is served at its path for every local user and at its root-only twin
// (IPCConnection::rootOnlySocketPath), so that root's connections never wait behind a queue of
// other users' connections. Every waiting connection becomes an IPCConnection, except that a
// plain user's is refused once that user already holds the server's limit, and one whose peer has
// already gone without a word is dropped at once. Out of descriptors, a socket rests a moment
// between attempts and the log says so once (platform/runloop/accept_watch.h). Plain users get a
// bounded share; root is never refused. Accepted connections pause reading while their answers
// wait unread (OutputBackpressure::PauseReading).
//
// Refusals are logged once per user and episode (platform/runloop/refusal_episodes.h): the first
// refusal, and the count when one of the user's connections ends at least a second later (the
// server says so through connectionEnded), so that a user who connects in a loop cannot flood the
// log.
//
// Not for: what a server does with its connections.
// Threads: the thread whose run loop owns the connections (the listening sockets' reader).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/log/record.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tavrel::scanclient {

struct CappedAccept {
    // Names the server and its socket in log lines, e.g. "ScanServer" and "scan-socket".
    std::string serverName;
    std::string socketName;
    std::size_t maxPerPlainUser = 0;
    // How many connections the uid holds now.
    std::function<std::size_t(uid_t)> openConnectionsOf;
    std::function<void(log::Level, const std::string&)> log;
};

class CappedAcceptor {
  public:
    CappedAcceptor() noexcept;
    // Listens at `path` (a machine path, resolved) and at its root-only twin, and accepts on both
    // on `loop` until stopped; each connection admitted goes to adopt. Raises ns::Exception
    // "NSInternalInconsistencyException" ("could not create server socket: ...") when either
    // cannot listen, with nothing left at either path.
    static CappedAcceptor listen(RunLoop& loop, const std::string& path,
                                 IPCConnectionDelegate* delegate, CappedAccept rules,
                                 std::function<void(std::shared_ptr<IPCConnection>)> adopt);
    CappedAcceptor(CappedAcceptor&& other) noexcept;
    CappedAcceptor& operator=(CappedAcceptor&& other) noexcept;
    // Stops, as stop() does.
    ~CappedAcceptor();

    bool isListening() const { return state_ != nullptr; }
    // A connection that this acceptor admitted has ended: the episode of refusals of its user,
    // if one is going on, ends with a line of its count.
    void connectionEnded(uid_t uid);
    // Stops accepting and removes both socket files; idempotent.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrel::scanclient
