/*
 * Makes one blocking exchange over a local stream socket: it connects, sends a line and collects
 * bytes until the peer closes, because that close is the only mark of a complete answer.
 */
#include "tools/tavrel-road/road_hook.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::road {

std::optional<std::string> ask(const std::string& socket, const std::string& request,
                               std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave a byte of sun_path free for its ending zero, which the zeroed struct
    // supplies.
    if (socket.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> answer;
    const std::string line = request + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (true) {
            // Measured anew each round, so many small pieces cannot stretch the wait: 12 s into 30
            // s, poll() gets at most 18000 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Only an orderly close hands the text over, even if empty; a time-out or error
                // drops what had arrived.
                if (got == 0) {
                    answer = std::move(text);
                }
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

} // namespace tavrel::road
