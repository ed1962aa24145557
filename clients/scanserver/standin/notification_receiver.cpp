/*
 * Serves two listening sockets from one thread that handles one connection at a time: accept, note
 * the peer's uid, read up to a record's size, close, decode, store, call back. The constructor
 * binds both sockets before it starts the thread, and the destructor wakes and joins the thread
 * before it closes them. The record queue and the two counters are shared with callers under one
 * mutex, and a condition variable announces each change to them.
 */
#include "clients/scanserver/standin/notification_receiver.h"

#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::notification {
namespace {

std::runtime_error failure(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed address supplies: with
    // Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        throw failure("socket path too long:", path, ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// A socket file outlives its process, so only a successful connect shows that a listener is behind
// it.
bool someoneListens(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe &&
           ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Binds and listens; the mode is set before listen, so nobody connects under a wider one.
int listenOn(const std::string& path, mode_t mode) {
    const sockaddr_un address = addressOf(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw failure("cannot make a socket for", path, errno);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EADDRINUSE || someoneListens(address)) {
            throw failure("cannot bind", path, errno);
        }
        // A stale socket file of a receiver that died.
        ::unlink(path.c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            throw failure("cannot bind", path, errno);
        }
    }
    // The umask narrows the mode bind gives the file; under 022 other users would lack the write
    // permission that connecting needs. Hence the explicit chmod.
    if (::chmod(path.c_str(), mode) < 0 || ::listen(fd.get(), 128) < 0) {
        // Saved first, as unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        throw failure("cannot listen on", path, error);
    }
    // Ownership of the descriptor passes to the caller.
    return fd.release();
}

// Reads until a whole record arrived, the peer closed, or the time-out passed.
std::size_t readRecord(int fd, std::array<std::uint8_t, kRecordSize>& buffer,
                       std::chrono::milliseconds timeout) {
    // One deadline covers the whole record, so a peer sending byte by byte cannot extend it: with
    // 1000 ms allowed and a first piece after 300 ms, the next poll waits at most 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative time-out from poll, which would wait without end. Less than a
        // millisecond left truncates to 0 and ends the read.
        if (left.count() <= 0) {
            break;
        }
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed. The bytes read so far are still returned, and the caller's
        // decoding judges them.
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

} // namespace

NotificationReceiverStandIn::NotificationReceiverStandIn(Options options)
    : options_(std::move(options)), worldPath_(paths::resolve(paths::kNotificationSocket)),
      rootPath_(paths::resolve(paths::kNotificationSocketRoot)) {
    // Under a test or demo root the run folder may not exist yet; the machine's own is left as
    // it is.
    const std::string runDir = paths::resolve(paths::kRunDir);
    struct stat runDirStatus {};
    if (::stat(runDir.c_str(), &runDirStatus) != 0) {
        paths::ensureDirectory(runDir, 0, 0, 0755);
    }
    // Made before the sockets, so that a failure here leaves no socket files behind.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    UniqueFd world(listenOn(worldPath_, 0777));
    UniqueFd root;
    try {
        // If the second socket fails, the first one's file has to be removed here: the destructor
        // does not run for an object whose constructor threw.
        root = UniqueFd(listenOn(rootPath_, 0600));
    } catch (...) {
        ::unlink(worldPath_.c_str());
        throw;
    }
    // Up to this point the local UniqueFds close the descriptors on a throw; from here the
    // destructor does.
    worldFd_ = world.release();
    rootFd_ = root.release();
    wakeFd_ = wake.release();
    thread_ = std::thread([this] { serve(); });
}

// Must not run on the receiver's own thread, for instance from onRecord, because a thread cannot
// join itself.
NotificationReceiverStandIn::~NotificationReceiverStandIn() {
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow, which one write cannot reach.
    }
    // The thread polls and accepts on these descriptors, so they are closed only after it has
    // ended.
    thread_.join();
    ::unlink(worldPath_.c_str());
    ::unlink(rootPath_.c_str());
    ::close(worldFd_);
    ::close(rootFd_);
    ::close(wakeFd_);
}

void NotificationReceiverStandIn::serve() {
    for (;;) {
        std::array<pollfd, 3> watched{
            {{wakeFd_, POLLIN, 0}, {worldFd_, POLLIN, 0}, {rootFd_, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The eventfd is never read, so a wake-up written before this poll began is still seen. It
        // is tested first: connections still waiting at shutdown are not served.
        if (watched[0].revents != 0) {
            return;
        }
        // Each turn takes at most one connection per socket, the root-only one first. Poll reports
        // a socket again while its backlog holds more.
        if (watched[2].revents != 0) {
            handleConnection(rootFd_, ReceivingSocket::RootOnly);
        }
        if (watched[1].revents != 0) {
            handleConnection(worldFd_, ReceivingSocket::World);
        }
    }
}

void NotificationReceiverStandIn::handleConnection(int listening, ReceivingSocket socket) {
    UniqueFd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
        return;
    }
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    // Without the peer's uid the connection is dropped and enters neither counter.
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) < 0) {
        return;
    }
    std::array<std::uint8_t, kRecordSize> buffer{};
    const std::size_t filled = readRecord(connection.get(), buffer, options_.readTimeout);
    ::shutdown(connection.get(), SHUT_RDWR);
    // Closed before decoding, locking and the callback, so a sender that waits for the close is
    // not held up by a slow callback.
    connection.reset();

    DecodeResult decoded = decodeRecord(std::span(buffer.data(), filled));
    std::unique_lock lock(mutex_);
    if (!decoded) {
        ++refused_;
        changed_.notify_all();
        return;
    }
    ++received_;
    ReceivedRecord received{*decoded.record, socket, peer.uid};
    // With keptRecords 0 nothing is stored, yet the record is counted and the callback still runs.
    if (options_.keptRecords > 0) {
        // The limit is enforced before adding: with 2 kept, a third record pushes out the first.
        if (records_.size() == options_.keptRecords) {
            records_.pop_front();
        }
        records_.push_back(received);
    }
    changed_.notify_all();
    // The callback gets the local copy with the mutex released, so it may call takeRecords() or
    // the counters without deadlock.
    lock.unlock();
    if (options_.onRecord) {
        options_.onRecord(received);
    }
}

bool NotificationReceiverStandIn::waitForRecords(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts the records held now, not those received in all: after takeRecords() the count starts
    // again from 0, and a count above keptRecords can only time out.
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

std::vector<ReceivedRecord> NotificationReceiverStandIn::takeRecords() {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedRecord> taken(records_.begin(), records_.end());
    records_.clear();
    return taken;
}

std::size_t NotificationReceiverStandIn::refusedCount() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::size_t NotificationReceiverStandIn::receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_;
}

} // namespace tavrel::notification
