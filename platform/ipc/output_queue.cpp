#include "platform/ipc/output_queue.h"

#include "platform/ipc/frame.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tavrel::ipc {

OutputQueue::Status OutputQueue::push(int socket, std::vector<std::uint8_t> frame,
                                      std::uint64_t* ticket) {
    return queue(socket, std::move(frame), ticket, 0);
}

OutputQueue::Status OutputQueue::queue(int socket, std::vector<std::uint8_t> frame,
                                       std::uint64_t* ticket, std::size_t writeFrom) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) {
        return Status::Failed;
    }
    if (buffer_.size() - offset_ > kMaxFramePayload) {
        return Status::Overflow;
    }
    queued_ += frame.size();
    if (offset_ == buffer_.size()) {
        // Nothing waits: the frame itself becomes the queue, so a large one is not copied.
        buffer_ = std::move(frame);
        offset_ = 0;
    } else {
        buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    }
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
