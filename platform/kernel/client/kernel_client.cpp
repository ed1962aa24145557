#include "platform/kernel/client/kernel_client.h"

#include "platform/kernel/endpoints/endpoints.h"
#include "platform/runloop/serving_thread.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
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

// The answer to a sysctl write, waited for until `deadline` or until `cancel` (when not -1)
// turns readable: 0 and its value, ETIMEDOUT, ECANCELED, or the error reading it.
int awaitStatus(int fd, host::StatusMessage& status, std::chrono::steady_clock::time_point deadline,
                int cancel) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        // poll leaves a negative descriptor alone.
        pollfd watches[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(watches, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready <= 0) {
            continue;
        }
        if (watches[1].revents != 0) {
            return ECANCELED;
        }
        const ssize_t got = ::recv(fd, &status, sizeof status, MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(sizeof status)) {
            return 0;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        return got == 0 ? ECONNRESET : EPROTO;
    }
}

thread_local SysctlWaitScope* currentWaitScope = nullptr;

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

SysctlWaitScope::SysctlWaitScope(std::chrono::milliseconds budget, int cancel) noexcept
    : deadline_(std::chrono::steady_clock::now() + budget), cancel_(cancel),
      previous_(currentWaitScope) {
    currentWaitScope = this;
}

SysctlWaitScope::~SysctlWaitScope() {
    currentWaitScope = previous_;
}

int writeSysctl(std::string_view fullName, std::span<const std::byte> record) {
    if (fullName == kAbsentNode) {
        return ENOENT;
    }
    if (record.empty()) {
        return EINVAL; // a read, which no node of the suite serves (and a sequenced-packet
                       // socket cannot tell an empty message from the end of the connection)
    }
    SysctlWaitScope* const scope = currentWaitScope;
    auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    int cancel = -1;
    if (scope != nullptr) {
        if (scope->stalled_ != 0) {
            return scope->stalled_;
        }
        deadline = std::min(deadline, scope->deadline_);
        cancel = scope->cancel_;
        if (deadline <= std::chrono::steady_clock::now()) {
            scope->stalled_ = ETIMEDOUT;
            return ETIMEDOUT;
        }
    }
    checkBlockingCall(
        "sysctl write", fullName,
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    int error = 0;
    UniqueFd fd = host::connectSequencedPacket(host::sysctlSocketPath(fullName), error);
    if (!fd) {
        return error;
    }
    if (::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size())) {
        return errno == EPIPE || errno == ECONNRESET ? ENOENT : errno;
    }
    host::StatusMessage answer = 0;
    if ((error = awaitStatus(fd.get(), answer, deadline, cancel)) != 0) {
        if (scope != nullptr && (error == ETIMEDOUT || error == ECANCELED)) {
            scope->stalled_ = error;
        }
        return error;
    }
    return answer;
}

} // namespace tavrel::kernel::client
