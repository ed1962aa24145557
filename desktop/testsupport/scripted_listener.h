// A scripted service on an AF_UNIX stream socket for the desktop programs' tests: it listens on a
// path and runs a script on each connection it accepts, on a thread of its own, until it is
// destroyed (which closes the socket and every connection, as a killed daemon does).
//
// Test code only.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::app::testing {

// Reads or writes all bytes; false when the peer closed or the listener is going.
inline bool exchangeAll(int fd, void* data, std::size_t size, bool writing,
                        const std::atomic<bool>& going) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (going) {
            return false;
        }
        pollfd ready{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        if (::poll(&ready, 1, 20) == 0) {
            if (going) {
                return false;
            }
            continue;
        }
        const ssize_t moved = writing ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                                      : ::recv(fd, bytes + done, size - done, 0);
        if (moved <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

class ScriptedListener {
  public:
    // The script gets the connection and a flag that turns true when the listener goes; it
    // returns to close the connection.
    using Script = std::function<void(int fd, const std::atomic<bool>& going)>;

    ScriptedListener(std::string path, Script script)
        : path_(std::move(path)), script_(std::move(script)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedListener() {
        going_ = true;
        going_.notify_all(); // scripts that hold a connection until the end wait on it
        thread_.join();
        for (std::thread& connection : connections_) {
            connection.join();
        }
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    int accepted() const { return accepted_; }

  private:
    void acceptLoop() {
        while (!going_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            ++accepted_;
            connections_.emplace_back([this, connection] {
                script_(connection, going_);
                ::close(connection);
            });
        }
        // A killed daemon stops answering at once: no new connection is taken after this.
        ::shutdown(fd_, SHUT_RDWR);
    }

    std::string path_;
    Script script_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> going_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

} // namespace tavrel::app::testing
