// Registered names of distributed-objects services on this machine. A name is held by holding an
// flock on "<do dir>/<name>.lock" and listening on the AF_UNIX stream socket "<do dir>/<name>".
//
// Two do dirs: services run by root register in paths::kRootDistantObjectDir, a folder only root
// may write (0755, owned by root), so that no other user can take, block or hang a root
// service's registration. Services of every other user register in paths::kDistantObjectDir,
// sticky and world-writable (1777, like /tmp); the sticky bit keeps users from removing each
// other's sockets. Root's registrations make both folders (only root may write their parent, the
// suite's run folder), so plain users' services can register once a root service has. Look-ups try
// the root folder first. Lock files are opened without following links and without waiting (a FIFO
// in their place cannot hang the registration), and are used only when they are regular files of
// the registering user. Holding a name in the shared folder proves nothing about who holds it:
// clients check the server's uid (connection.h).
//
// For: Server (registering) and Connection (looking up). Not for: the traffic on the socket.
#pragma once

#include "platform/ipc/timeouts.h"
#include "platform/posix/unique_fd.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavrel::ipc {

// The shared folder of registered names under the current root prefix.
std::string registeredNameDirectory();
// The folder of root's registered names under the current root prefix.
std::string rootRegisteredNameDirectory();

// "<directory>/<name>", or "" when name is not a safe path component or the path would not fit
// an AF_UNIX socket address.
std::string socketPathForName(const std::string& directory, std::string_view name);

class NameRegistration {
  public:
    // Claims name: takes its lock, replaces a stale socket left by a holder that is gone, binds
    // and listens (non-blocking, close-on-exec). nullptr with *error when the name is held by a
    // live registration, is not a safe component, or the folder or socket cannot be made.
    static std::unique_ptr<NameRegistration> claim(std::string_view name,
                                                   std::string* error = nullptr);
    // Unregisters: removes the socket and the lock file, then lets go of the lock.
    ~NameRegistration();
    NameRegistration(const NameRegistration&) = delete;
    NameRegistration& operator=(const NameRegistration&) = delete;

    const std::string& name() const { return name_; }
    // The listening socket (owned by the registration).
    int listeningSocket() const { return socket_.get(); }

  private:
    NameRegistration(std::string name, std::string socketPath, std::string lockPath, UniqueFd lock,
                     UniqueFd socket);

    std::string name_;
    std::string socketPath_;
    std::string lockPath_;
    UniqueFd lock_;
    UniqueFd socket_;
};

enum class ConnectStatus {
    Connected,
    Absent,   // nothing is registered or listening under the name (or the name is unusable)
    TimedOut, // the server's backlog stayed full for the whole time-out
    Failed,
};

struct ConnectedSocket {
    ConnectStatus status = ConnectStatus::Failed;
    UniqueFd socket; // Connected: a non-blocking, close-on-exec stream socket
    std::string error;
};

// Connects to the service registered under name, waiting at most `timeout` while its backlog is
// full; a zero time-out never waits (TimedOut at once).
ConnectedSocket connectToRegisteredName(std::string_view name, Timeout timeout);

} // namespace tavrel::ipc
