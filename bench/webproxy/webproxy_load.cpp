// The web proxy benchmark's two ends (bench/webproxy/run drives them):
//
//     webproxy-load origin ADDRESS PORT BIGFILE
//         an origin: keep-alive 1 KiB answers to every GET, and BIGFILE by sendfile for /big;
//     webproxy-load run ADDRESS PORT HOST [PROXY_ADDRESS PROXY_PORT]
//         the load: 2000 keep-alive GETs on one connection (added latency p50 and p99), 500 GETs
//         on a new connection each (p50), and /big once (MiB/s); through a forward proxy when
//         one is given (absolute request URIs).
//
// The run copies it under the name "curl", so that the web extension keeps a record of it.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallBody = 1024;
constexpr int kKeepAliveRequests = 2000;
constexpr int kNewConnectionRequests = 500;

sockaddr_in addressOf(const char* address, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

bool sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads one response (head, then Content-Length bytes); the body's length, or -1.
long long readResponse(int fd, std::string& pending) {
    char buffer[65536];
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return -1;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t at = pending.find("Content-Length: ");
    if (at == std::string::npos || at > end) {
        return -1;
    }
    long long remaining = std::atoll(pending.c_str() + at + 16);
    const long long length = remaining;
    pending.erase(0, end + 4);
    const long long buffered =
        std::min<long long>(remaining, static_cast<long long>(pending.size()));
    pending.erase(0, static_cast<std::size_t>(buffered));
    remaining -= buffered;
    while (remaining > 0) {
        const ssize_t got = ::read(
            fd, buffer, static_cast<std::size_t>(std::min<long long>(remaining, sizeof buffer)));
        if (got <= 0) {
            return -1;
        }
        remaining -= got;
    }
    return length;
}

void serveConnection(int fd, const std::string& bigFile) {
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(kSmallBody) + "\r\n\r\n" +
                              std::string(kSmallBody, 'x');
    std::string pending;
    char buffer[16384];
    while (true) {
        std::size_t end = std::string::npos;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        const bool big = pending.find("/big ") < end;
        pending.erase(0, end + 4);
        if (!big) {
            if (!sendAll(fd, small)) {
                break;
            }
            continue;
        }
        const int file = ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        ::fstat(file, &status);
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(status.st_size) + "\r\n\r\n");
        off_t offset = 0;
        while (offset<status.st_size&& ::sendfile(
                   fd, file, &offset, static_cast<std::size_t>(status.st_size - offset))> 0) {
        }
        ::close(file);
    }
    ::close(fd);
}

int origin(const char* address, int port, const std::string& bigFile) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in at = addressOf(address, port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1024) != 0) {
        std::perror("origin");
        return 1;
    }
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::thread(serveConnection, fd, bigFile).detach();
        }
    }
}

int connectTo(const sockaddr_in& at) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

int run(const char* address, int port, const std::string& host, const char* proxyAddress,
        int proxyPort) {
    const sockaddr_in target =
        proxyAddress != nullptr ? addressOf(proxyAddress, proxyPort) : addressOf(address, port);
    const std::string prefix =
        proxyAddress != nullptr ? "http://" + host + ":" + std::to_string(port) : "";
    const auto request = [&](const char* path) {
        return "GET " + prefix + path + " HTTP/1.1\r\nHost: " + host +
               "\r\nUser-Agent: curl\r\n\r\n";
    };
    const std::string small = request("/small");

    std::vector<double> keepAlive;
    int fd = connectTo(target);
    std::string pending;
    for (int i = 0; i < kKeepAliveRequests && fd >= 0; ++i) {
        const auto start = Clock::now();
        if (!sendAll(fd, small) ||
            readResponse(fd, pending) != static_cast<long long>(kSmallBody)) {
            std::fprintf(stderr, "keep-alive request %d failed\n", i);
            return 1;
        }
        keepAlive.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);

    std::vector<double> fresh;
    for (int i = 0; i < kNewConnectionRequests; ++i) {
        const auto start = Clock::now();
        fd = connectTo(target);
        pending.clear();
        if (fd < 0 || !sendAll(fd, small) ||
            readResponse(fd, pending) != static_cast<long long>(kSmallBody)) {
            std::fprintf(stderr, "new-connection request %d failed\n", i);
            return 1;
        }
        ::close(fd);
        fresh.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    fd = connectTo(target);
    pending.clear();
    const auto start = Clock::now();
    const long long length = sendAll(fd, request("/big")) ? readResponse(fd, pending) : -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (length <= 0) {
        std::fprintf(stderr, "the big request failed\n");
        return 1;
    }
    std::printf("keep-alive 1 KiB GET: p50 %7.1f us  p99 %7.1f us | new connection per GET: p50 "
                "%7.1f us | %lld MiB: %7.1f MiB/s\n",
                percentile(keepAlive, 0.5), percentile(keepAlive, 0.99), percentile(fresh, 0.5),
                length >> 20, static_cast<double>(length) / (1 << 20) / seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "origin" && argc == 5) {
        return origin(argv[2], std::atoi(argv[3]), argv[4]);
    }
    if (command == "run" && (argc == 5 || argc == 7)) {
        return run(argv[2], std::atoi(argv[3]), argv[4], argc == 7 ? argv[5] : nullptr,
                   argc == 7 ? std::atoi(argv[6]) : 0);
    }
    std::fprintf(stderr,
                 "usage: %s origin ADDRESS PORT BIGFILE | run ADDRESS PORT HOST "
                 "[PROXY_ADDRESS PROXY_PORT]\n",
                 argv[0]);
    return 2;
}
