/*
 * Plays an HTTP server on a loopback port, with one thread accepting and one more per connection
 * answering. The constructor is already listening when it starts the accepting thread, so a client
 * may connect as soon as the object exists. A connection thread collects bytes, cuts off one
 * request head at a time, records its first line under the mutex and writes the answer that the
 * path selects. Waiting is cut into 50 ms slices so that the threads notice `stopping_`, which the
 * destructor sets before it joins them.
 */
#include "livelookup/lib/http/tests/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits up to 50 ms for `fd` to be readable; false when not.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 50) > 0;
}

void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(count);
    }
}

std::string answer_for(const std::string& path) {
    const std::size_t status_at = path.find("/status/");
    if (status_at != std::string::npos) {
        // Skips the 8 characters of "/status/" and takes 3: "/x/status/404" gives "404".
        return "HTTP/1.1 " + path.substr(status_at + 8, 3) +
               " Scripted\r\nContent-Length: 0\r\n\r\n";
    }
    if (path.find("/headers300") != std::string::npos) {
        std::string answer = "HTTP/1.1 200 OK\r\n";
        for (int line = 0; line < 300; ++line) {
            answer += "X-Line-" + std::to_string(line) + ": v\r\n";
        }
        return answer + "Content-Length: 2\r\n\r\nok";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so the kernel picks a free one; getsockname then reads it
    // back.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    // The accepting thread goes first because it appends to `workers_`, which must not change
    // during the loop below.
    acceptor_.join();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    close(listener_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttpServer::request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
}

void ScriptedHttpServer::accept_loop() {
    while (!stopping_) {
        if (!readable(listener_)) {
            continue;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ++accepted_;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
}

void ScriptedHttpServer::serve(int fd) {
    std::string pending;
    bool stalled = false;
    while (!stopping_) {
        if (!readable(fd)) {
            continue;
        }
        char chunk[4096];
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(count));
        std::size_t end;
        // One read may bring several request heads or part of one; the unfinished rest waits in
        // `pending`.
        while (!stalled && (end = pending.find("\r\n\r\n")) != std::string::npos) {
            const std::string request_line = pending.substr(0, pending.find("\r\n"));
            pending.erase(0, end + 4);
            {
                std::lock_guard lock(mutex_);
                request_lines_.push_back(request_line);
            }
            // For "GET /a HTTP/1.1" the path starts at 4 and the last space is at 6, giving "/a".
            const std::size_t path_start = request_line.find(' ') + 1;
            const std::string path =
                request_line.substr(path_start, request_line.rfind(' ') - path_start);
            if (path.find("/stall") != std::string::npos) {
                stalled = true;
                break;
            }
            send_all(fd, answer_for(path));
        }
    }
    close(fd);
}
