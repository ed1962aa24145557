// A listener on a sequenced-packet socket that runs one session per accepted connection, each
// on its own thread, with the peer's credentials as the kernel gave them. The endpoints of the
// Linux host (kernel controls, sysctl nodes) are such servers.
//
// Threads: one accept thread, one thread per session. Root's sessions are never refused, so
// that no plain user can lock root out; every other user may hold at most
// kMaxSessionsPerUser sessions, and all of them together at most kMaxSessions (a connection
// beyond these is closed at once: no local user makes the host spend a thread per connection
// without bound). A connection whose session thread cannot be started is closed as well.
// Out of descriptors the accept thread rests and logs one line a shortage, as
// platform/runloop/accept_shortage.h rules.
// stop() accepts nothing more, shuts the open connections down (their sessions see end of
// file), joins every thread and removes the socket; it must not be called from a session.
// Not for: what a session says (its owner's Session function).
#pragma once

#include "platform/ipc/peer_credentials.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/accept_shortage.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::kernel::host {

class SequencedPacketServer {
  public:
    // Far beyond what the suite's daemons open (one connection per scanning thread).
    static constexpr std::size_t kMaxSessions = 256;
    static constexpr std::size_t kMaxSessionsPerUser = 16;

    // Runs on the session's thread; the connection closes when it returns.
    using Session = std::function<void(int fd, const ipc::PeerCredentials& peer)>;
    // Where the server's lines go (each ends with a newline).
    using LogSink = std::function<void(std::string_view)>;

    SequencedPacketServer() = default;
    ~SequencedPacketServer();
    SequencedPacketServer(const SequencedPacketServer&) = delete;
    SequencedPacketServer& operator=(const SequencedPacketServer&) = delete;

    // 0, or the error that kept the socket from listening at `path`. Without `log` the server's
    // lines are dropped.
    int start(const std::string& path, Session session, LogSink log = {});
    // Accepts nothing more, removes the socket and shuts the open connections down; sessions
    // still running are not waited for.
    void shutdown();
    // shutdown, then waits for every session to return.
    void stop();

  private:
    struct Connection {
        UniqueFd fd;
        uid_t uid = 0;
        std::thread thread;
        bool finished = false;
    };

    void acceptLoop();
    // After an accept failed with `error`: whether to rest; logs the shortage it begins.
    bool restsAfter(AcceptShortage& shortage, int error);
    // Tells of the end of a shortage in which `failedAccepts` accepts failed; nothing for 0.
    void shortageEnded(std::size_t failedAccepts);
    void reapFinished();
    // With mutex_ held: whether a session of `uid` may start now.
    bool admits(uid_t uid) const;
    void startSession(UniqueFd fd, const ipc::PeerCredentials& peer);
    void sessionOpened(uid_t uid); // both with mutex_ held
    void sessionEnded(uid_t uid);

    std::string path_;
    Session session_;
    LogSink log_;
    UniqueFd listener_;
    UniqueFd wake_; // eventfd: stop() wakes the accept thread with it
    std::thread acceptThread_;

    std::mutex mutex_; // guards connections_, the session counts and stopping_
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<uid_t, std::size_t> sessionsOf_; // open sessions of each user but root
    std::size_t unprivilegedSessions_ = 0;
    bool stopping_ = false;
};

// recv of one whole message, retried on EINTR: its true size (which may exceed `buffer`, whose
// bytes are then the first part), 0 at end of file, -1 with errno on failure.
ssize_t receiveMessage(int fd, void* buffer, std::size_t size);

} // namespace tavrel::kernel::host
