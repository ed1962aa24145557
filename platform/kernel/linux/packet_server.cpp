/*
 * Accepts connections on one thread and hands each admitted one to a session thread, keeping a
 * Connection for it until that thread has been joined. A session thread marks itself finished
 * under mutex_, and the accept loop later joins it and drops its Connection, which closes the
 * descriptor. shutdown sets stopping_, wakes and joins the accept thread; stop does the same and
 * then joins the sessions. Joins are made without mutex_ held, because a session needs that mutex
 * to finish.
 */
#include "platform/kernel/linux/packet_server.h"

#include "platform/kernel/endpoints/endpoints.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::kernel::host {

ssize_t receiveMessage(int fd, void* buffer, std::size_t size) {
    for (;;) {
        // MSG_TRUNC makes recv return the message's full length even when it was cut, so a caller
        // detects a cut message by a result larger than `size`.
        const ssize_t got = ::recv(fd, buffer, size, MSG_TRUNC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

SequencedPacketServer::~SequencedPacketServer() {
    stop();
}

int SequencedPacketServer::start(const std::string& path, Session session, LogSink log) {
    int error = 0;
    listener_ = listenSequencedPacket(path, error);
    if (!listener_) {
        return error;
    }
    // Made before the thread starts, since shutdown relies on it to interrupt a poll.
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
        error = errno;
        listener_.reset();
        ::unlink(path.c_str());
        return error;
    }
    // The accept thread reads these members without a lock, so they must be set before it starts.
    path_ = path;
    session_ = std::move(session);
    log_ = std::move(log);
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& failure) {
        listener_.reset();
        wake_.reset();
        ::unlink(path.c_str());
        // The caller reads 0 as success, so an exception carrying code 0 is reported as EAGAIN.
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    return 0;
}

void SequencedPacketServer::shutdown() {
    // Covers a server that never started and a second call, such as the destructor's after an
    // explicit stop.
    if (!acceptThread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that startSession also takes: a connection is either in the list
        // already and shut down here, or it sees stopping_ and is refused.
        stopping_ = true;
        for (const auto& connection : connections_) {
            ::shutdown(connection->fd.get(), SHUT_RDWR);
        }
    }
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // The eventfd cannot be full after one write; the accept thread also polls stopping_.
    }
    // The listener is closed only after the join, because the accept loop still uses its
    // descriptor.
    acceptThread_.join();
    listener_.reset();
    ::unlink(path_.c_str());
}

void SequencedPacketServer::stop() {
    shutdown();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // The accept thread has ended, so nothing else adds to or reaps the list. It is moved out
        // so that sessions can take mutex_ while they are being joined.
        connections.swap(connections_);
    }
    for (const auto& connection : connections) {
        connection->thread.join();
    }
}

void SequencedPacketServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                // splice moves the node without copying it, and it++ steps on before the node
                // leaves this list.
                finished.splice(finished.end(), connections_, it++);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : finished) {
        // The thread set `finished` while holding mutex_, so it has at most its last few steps
        // left and the join is short.
        connection->thread.join();
    }
}

void SequencedPacketServer::acceptLoop() {
    AcceptShortage shortage(listener_.get());
    bool resting = false;
    for (;;) {
        reapFinished();
        // While resting the listener is not polled, and the time-out ends the rest; otherwise
        // it only bounds how long finished sessions wait to be joined.
        pollfd fds[2] = {{resting ? -1 : listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int timeout =
            resting ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           shortage.restPause())
                                           .count())
                    : 1000;
        const int ready = ::poll(fds, 2, timeout);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        // A rest lasts one poll; the next round watches the listener again.
        if (resting) {
            resting = false;
            shortageEnded(shortage.restOver());
            continue;
        }
        // Time-outs, interrupted polls and wake-ups without a caller all go round again, reaping
        // on the way.
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            resting = restsAfter(shortage, errno);
            continue;
        }
        shortageEnded(shortage.accepted());
        const std::optional<ipc::PeerCredentials> peer = ipc::peerCredentials(fd.get());
        // Without credentials no limit can be applied, so the connection is closed as `fd` goes
        // out of scope.
        if (!peer) {
            continue;
        }
        startSession(std::move(fd), *peer);
    }
}

bool SequencedPacketServer::restsAfter(AcceptShortage& shortage, int error) {
    switch (shortage.failed(error)) {
    case AcceptShortage::Next::AcceptAgain:
    case AcceptShortage::Next::WaitForCallers:
        return false;
    case AcceptShortage::Next::ReportAndRest:
        if (log_) {
            log_("cannot accept a connection on " + path_ + ": " + std::strerror(error) + "\n");
        }
        return true;
    case AcceptShortage::Next::Rest:
        return true;
    }
    return false;
}

void SequencedPacketServer::shortageEnded(std::size_t failedAccepts) {
    if (failedAccepts > 0 && log_) {
        log_("accepting connections on " + path_ + " again; " + std::to_string(failedAccepts) +
             " accepts failed\n");
    }
}

bool SequencedPacketServer::admits(uid_t uid) const {
    if (uid == 0) {
        return true;
    }
    const auto it = sessionsOf_.find(uid);
    const std::size_t own = it == sessionsOf_.end() ? 0 : it->second;
    // A user with 15 sessions may open one more and is refused at 16. Sixteen such users fill the
    // shared 256, and then only root is admitted.
    return own < kMaxSessionsPerUser && unprivilegedSessions_ < kMaxSessions;
}

void SequencedPacketServer::startSession(UniqueFd fd, const ipc::PeerCredentials& peer) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !admits(peer.uid)) {
        return; // closes it
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(fd);
    connection->uid = peer.uid;
    Connection* raw = connection.get();
    // Listed and counted before the thread exists, so that the failure path has one entry to undo.
    // mutex_ is held throughout, so pop_back removes this very entry.
    connections_.push_back(std::move(connection));
    sessionOpened(peer.uid);
    try {
        raw->thread = std::thread([this, raw, peer] {
            session_(raw->fd.get(), peer);
            // The new thread cannot get past this lock until startSession has returned, so
            // `finished` never shows before `thread` is assigned.
            std::lock_guard done(mutex_);
            raw->finished = true;
            sessionEnded(raw->uid);
        });
    } catch (const std::system_error&) {
        // No thread to serve it: the connection is closed, as when the host is full.
        sessionEnded(peer.uid);
        connections_.pop_back();
    }
}

void SequencedPacketServer::sessionOpened(uid_t uid) {
    if (uid != 0) {
        unprivilegedSessions_ += 1;
        sessionsOf_[uid] += 1;
    }
}

void SequencedPacketServer::sessionEnded(uid_t uid) {
    if (uid != 0) {
        unprivilegedSessions_ -= 1;
        // Erasing at zero keeps the map to users with open sessions.
        if (--sessionsOf_[uid] == 0) {
            sessionsOf_.erase(uid);
        }
    }
}

} // namespace tavrel::kernel::host
