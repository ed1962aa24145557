/*
 * Delivers one record over a fresh Unix stream connection: create the socket, bound its waits,
 * connect, send, wait for the server to close if asked, then shut down. Failures up to and
 * including the connect return at once with an error number. A process-wide counter adds up the
 * records that were handed over whole.
 */
#include "clients/scanserver/notification_sender.h"

#include "platform/posix/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace tavrel::notification {
namespace {

std::atomic<std::uint64_t> gSentRecords{0};

void waitForServerClose(int fd) {
    // poll reports a hang-up even when it is not asked for, so the server's close ends the wait,
    // as do incoming data and the timeout. A signal restarts it with the full time.
    pollfd watched{fd, POLLIN | POLLPRI, 0};
    const int waitMs = static_cast<int>(kServerCloseWait.count());
    while (::poll(&watched, 1, waitMs) < 0 && errno == EINTR) {
    }
}

} // namespace

SendResult sendRecord(const std::string& socketPath, const NotificationRecord& record,
                      SendManner manner, std::chrono::milliseconds patience) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {SendStatus::SocketFailed, errno};
    }
    // A local connect waits for backlog room as a send waits for buffer room: SO_SNDTIMEO
    // bounds both.
    if (patience > std::chrono::milliseconds::zero()) {
        // 1500 ms becomes 1 s and 500000 µs. Zero patience skips this and leaves the socket's
        // default, which is to wait without limit.
        const timeval bound{static_cast<time_t>(patience.count() / 1000),
                            static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
            return {SendStatus::SocketFailed, errno};
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refusing an exact fit keeps a zero byte after the path in the zero-filled address.
    if (socketPath.size() >= sizeof address.sun_path) {
        return {SendStatus::ConnectFailed, ENAMETOOLONG};
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    int connected;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (connected < 0 && errno == EINTR);
    if (connected < 0) {
        return {SendStatus::ConnectFailed, errno};
    }
    const auto bytes = record.asBytes();
    // MSG_NOSIGNAL: a server that closed first must not kill the sender with SIGPIPE.
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Only a whole record counts. The size is cast to signed so that the -1 of a failed send
    // compares as a negative number.
    if (sent == static_cast<ssize_t>(bytes.size())) {
        gSentRecords.fetch_add(1, std::memory_order_relaxed);
    }
    if (sent > 0 && manner == SendManner::WaitForServerClose) {
        waitForServerClose(fd.get());
    }
    ::shutdown(fd.get(), SHUT_RDWR);
    return {};
}

std::uint64_t sentRecordCount() {
    return gSentRecords.load(std::memory_order_relaxed);
}

} // namespace tavrel::notification
