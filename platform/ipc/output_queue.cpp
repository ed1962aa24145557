#include "platform/ipc/output_queue.h"

#include "platform/ipc/frame.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tavrel::ipc {
namespace {

// Room an empty queue keeps: more than a batch of calls sent without waiting takes before it is
// written (connection.h), and little beside a connection's other memory.
constexpr std::size_t kKeptRoom = 128 * 1024;

} // namespace

OutputQueue::Status OutputQueue::push(int socket, std::vector<std::uint8_t>& frame,
                                      std::uint64_t* ticket) {
    return queue(socket, frame, ticket, 0);
}

OutputQueue::Status OutputQueue::queue(int socket, std::vector<std::uint8_t>& frame,
                                       std::uint64_t* ticket, std::size_t writeFrom) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) {
        frame.clear();
        return Status::Failed;
    }
    if (buffer_.size() - offset_ > kMaxFramePayload) {
        frame.clear();
        return Status::Overflow;
    }
    queued_ += frame.size();
    if (offset_ == buffer_.size()) {
        offset_ = 0;
        // Nothing waits: a frame larger than the room kept becomes the queue, so that a large
        // one is not copied, and the sender gets the smaller room back; a smaller one is copied
        // into that room, so that frames batched after it find the room grown already instead
        // of growing it again each time.
        if (frame.size() > buffer_.capacity()) {
            buffer_.swap(frame);
        } else {
            buffer_.assign(frame.begin(), frame.end());
        }
    } else {
        buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    }
    frame.clear();
    *ticket = queued_;
    return buffer_.size() - offset_ < writeFrom ? Status::Pending : writeLocked(socket);
}

OutputQueue::Status OutputQueue::flush(int socket) {
    std::lock_guard lock(mutex_);
    return writeLocked(socket);
}

OutputQueue::Status OutputQueue::flushUntil(int socket, std::uint64_t ticket, Deadline deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const Status status = writeLocked(socket);
            if (status == Status::Failed || written_ >= ticket) {
                return status == Status::Failed ? status : Status::Written;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Status::TimedOut;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd watch{socket, POLLOUT, 0};
        const int ready =
            poll(&watch, 1, static_cast<int>(std::min<long long>(wait.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            std::lock_guard lock(mutex_);
            error_ = std::string("cannot wait for the socket: ") + std::strerror(errno);
            return Status::Failed;
        }
    }
}

OutputQueue::Status OutputQueue::flushAll(int socket, Deadline deadline) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = queued_;
    }
    return flushUntil(socket, ticket, deadline);
}

bool OutputQueue::hasPending() const {
    std::lock_guard lock(mutex_);
    return offset_ < buffer_.size();
}

std::string OutputQueue::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

OutputQueue::Status OutputQueue::writeLocked(int socket) {
    if (!error_.empty()) {
        return Status::Failed;
    }
    while (offset_ < buffer_.size()) {
        const ssize_t sent = ::send(socket, buffer_.data() + offset_, buffer_.size() - offset_,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            offset_ += static_cast<std::size_t>(sent);
            written_ += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        error_ = std::string("cannot write to the peer: ") + std::strerror(errno);
        return Status::Failed;
    }
    // Written bytes are dropped once they are half the buffer, so memory follows the backlog.
    if (offset_ == buffer_.size()) {
        // The room is kept for the next frames up to a batch's size; a larger one (a frame of
        // megabytes, a backlog) is given back once written.
        if (buffer_.capacity() > kKeptRoom) {
            std::vector<std::uint8_t>().swap(buffer_);
        }
        buffer_.clear();
        offset_ = 0;
        return Status::Written;
    }
    if (offset_ > buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    return Status::Pending;
}

} // namespace tavrel::ipc
