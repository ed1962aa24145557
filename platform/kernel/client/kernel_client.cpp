#include "platform/kernel/client/kernel_client.h"

#include "platform/kernel/endpoints/endpoints.h"
#include "platform/runloop/serving_thread.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

namespace tavrel::kernel::client {
namespace {

// A node the platform this suite was made for had and Linux has not.
constexpr std::string_view kAbsentNode = "kern.vigimon";

// A sysctl handler may sleep (deactivation waits for held accesses); a host that answers
// nothing in this time is taken as gone.
constexpr std::chrono::seconds kAnswerWait{60};

// 0, or why the limit could not be set (then a wait would have none).
int setReceiveTimeout(int fd, std::chrono::seconds wait) {
    const timeval limit{static_cast<time_t>(wait.count()), 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : errno;
}

// One 4-byte status or answer message: 0 and its value, or the error reading it.
int receiveStatus(int fd, host::StatusMessage& status) {
    for (;;) {
        const ssize_t got = ::recv(fd, &status, sizeof status, 0);
        if (got == static_cast<ssize_t>(sizeof status)) {
            return 0;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        }
        return got == 0 ? ECONNRESET : EPROTO;
    }
}

} // namespace

int connectControl(std::string_view name, UniqueFd& connection) {
    checkBlockingCall("kernel control connect", name, kAnswerWait);
    int error = 0;
    UniqueFd fd = host::connectSequencedPacket(host::controlSocketPath(name), error);
    if (!fd) {
        return error;
    }
    if ((error = setReceiveTimeout(fd.get(), kAnswerWait)) != 0) {
        return error;
    }
    host::StatusMessage status = 0;
    if ((error = receiveStatus(fd.get(), status)) != 0) {
        return error;
    }
    if (status != 0) {
        return status;
    }
    // The connection's later reads are the daemon's, with limits of its own.
    if ((error = setReceiveTimeout(fd.get(), std::chrono::seconds(0))) != 0) {
        return error;
    }
    connection = std::move(fd);
    return 0;
}

int writeSysctl(std::string_view fullName, std::span<const std::byte> record) {
    if (fullName == kAbsentNode) {
        return ENOENT;
    }
    if (record.empty()) {
        return EINVAL; // a read, which no node of the suite serves (and a sequenced-packet
                       // socket cannot tell an empty message from the end of the connection)
    }
    checkBlockingCall("sysctl write", fullName, kAnswerWait);
    int error = 0;
    UniqueFd fd = host::connectSequencedPacket(host::sysctlSocketPath(fullName), error);
    if (!fd) {
        return error;
    }
    if ((error = setReceiveTimeout(fd.get(), kAnswerWait)) != 0) {
        return error;
    }
    if (::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size())) {
        return errno == EPIPE || errno == ECONNRESET ? ENOENT : errno;
    }
    host::StatusMessage answer = 0;
    if ((error = receiveStatus(fd.get(), answer)) != 0) {
        return error;
    }
    return answer;
}

} // namespace tavrel::kernel::client
