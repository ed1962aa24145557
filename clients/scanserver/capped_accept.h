// Accepting on the scan server's listening sockets (the scan socket, the quarantine socket): every
// waiting connection becomes an IPCConnection, except that a plain user's is refused, with a log
// line, once that user already holds the server's limit. Out of descriptors, the socket rests a
// moment between attempts and the log says so once (platform/runloop/accept_watch.h). Each
// connection brings an output thread, so plain users get a bounded share; root is never refused.
// Accepted connections pause reading while their answers wait unread
// (OutputBackpressure::PauseReading).
//
// Not for: what a server does with its connections.
// Threads: the thread whose run loop owns the connections (the listening socket's reader).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/log/record.h"
#include "platform/runloop/accept_watch.h"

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

// Watches `listeningSocket` on `loop` for as long as the answer lives; each connection admitted
// goes to adopt.
AcceptWatch acceptCappedConnections(RunLoop& loop, int listeningSocket,
                                    IPCConnectionDelegate* delegate, CappedAccept rules,
                                    std::function<void(std::shared_ptr<IPCConnection>)> adopt);

} // namespace tavrel::scanclient
