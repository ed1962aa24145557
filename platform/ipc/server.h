// A service: registers a name on this machine and vends a root object on a run loop to every
// client that connects under that name. Each accepted client gets its own Connection, scheduled
// on the same loop, so handlers run on the loop's thread (also while that thread waits in a
// callback to a client; see connection.h).
//
// The server's delegate is asked about each new connection
// (ConnectionDelegate::connectionShouldMakeNewConnection) and is the one to give it a delegate;
// without a delegate every connection is accepted and has none.
//
// Holding out against local users: each user other than root and the service's own user may
// hold at most kMaxConnectionsPerUser connections to the services of the process together, and
// the last kReservedDescriptors descriptors of the process are kept for root and the service's
// own user (the first registration raises the soft descriptor limit to the hard one). A
// connection over either bound is closed as soon as it is accepted.
//
// Threads: create, use and destroy a Server on its loop's thread.
// Not for: deciding who may call what (handlers read CallContext::caller).
#pragma once

#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/distant_object.h"
#include "platform/runloop/run_loop.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::ipc {

inline constexpr std::size_t kMaxConnectionsPerUser = 64;
inline constexpr int kReservedDescriptors = 64;

// Where the servers of the process write what their daemon's log should hold about their
// clients and descriptors (a refused user, a shortage of descriptors): one line each, called on
// the servers' loop threads. Standard error until a daemon that keeps a log of its own sets it;
// an empty function restores that.
using ServerReport = std::function<void(std::string_view line)>;
void setServerReport(ServerReport report);

class Server {
  public:
    // registerName: nullptr with *error when the name is held by another live registration or
    // cannot be used (see name_registry.h). The root object is usually a ProtocolChecker.
    [[nodiscard]] static std::unique_ptr<Server>
    registerName(RunLoop& loop, std::string_view name, std::shared_ptr<DistantObject> root,
                 std::weak_ptr<ConnectionDelegate> delegate = {}, std::string* error = nullptr);
    // Stops accepting, invalidates every connection it made, and unregisters the name.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& name() const;

    // Connections accepted from now on vend this root object.
    void setRootObject(std::shared_ptr<DistantObject> root);
    std::shared_ptr<DistantObject> rootObject() const;

    // Connections accepted from now on refuse incoming frames longer than this
    // (Connection::setMaxIncomingFrame); services whose calls are small set far less than the
    // default kMaxFramePayload.
    void setMaxIncomingFrame(std::size_t bytes);

    void setDelegate(std::weak_ptr<ConnectionDelegate> delegate);
    std::weak_ptr<ConnectionDelegate> delegate() const;

    // Connections that are open now.
    std::size_t connectionCount() const;

  private:
    struct State;
    explicit Server(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace tavrel::ipc
