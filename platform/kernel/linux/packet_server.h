// A listener on a sequenced-packet socket that runs one session per accepted connection, each
// on its own thread, with the peer's credentials as the kernel gave them. The endpoints of the
// Linux host (kernel controls, sysctl nodes) are such servers.
//
// Threads: one accept thread, one thread per session, at most kMaxSessions sessions at once
// (a connection beyond them is closed at once, so that no local user can make the host spend
// a thread per connection without bound). stop() accepts nothing more, shuts the
// open connections down (their sessions see end of file), joins every thread and removes the
// socket; it must not be called from a session.
// Not for: what a session says (its owner's Session function).
#pragma once

#include "platform/ipc/peer_credentials.h"
#include "platform/posix/unique_fd.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::kernel::host {

class SequencedPacketServer {
  public:
    static constexpr std::size_t kMaxSessions = 256;

    // Runs on the session's thread; the connection closes when it returns.
    using Session = std::function<void(int fd, const ipc::PeerCredentials& peer)>;

    SequencedPacketServer() = default;
    ~SequencedPacketServer();
    SequencedPacketServer(const SequencedPacketServer&) = delete;
    SequencedPacketServer& operator=(const SequencedPacketServer&) = delete;

    // 0, or the error that kept the socket from listening at `path`.
    int start(const std::string& path, Session session);
    // Accepts nothing more, removes the socket and shuts the open connections down; sessions
    // still running are not waited for.
    void shutdown();
    // shutdown, then waits for every session to return.
    void stop();

  private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
        bool finished = false;
    };

    void acceptLoop();
    void reapFinished();

    std::string path_;
    Session session_;
    UniqueFd listener_;
    UniqueFd wake_; // eventfd: stop() wakes the accept thread with it
    std::thread acceptThread_;

    std::mutex mutex_; // guards connections_ and stopping_
    std::list<std::unique_ptr<Connection>> connections_;
    bool stopping_ = false;
};

// recv of one whole message, retried on EINTR: its true size (which may exceed `buffer`, whose
// bytes are then the first part), 0 at end of file, -1 with errno on failure.
ssize_t receiveMessage(int fd, void* buffer, std::size_t size);

} // namespace tavrel::kernel::host
