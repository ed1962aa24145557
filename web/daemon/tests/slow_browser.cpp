// A browser that holds connections open as slowly as it may: the road's tests copy it under the
// name "curl", so that the web extension records its connections under its user.
//
//     webd_slow_browser ADDRESS PORT COUNT
//
// Opens COUNT connections to ADDRESS:PORT, each sending the request line of a head, and writes
// "ready" to standard output once all are open; then sends each the head's next byte every 10 s
// (never the head's end), until standard input ends. Exit status: 0, or 1 when a connection
// could not be made.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT COUNT\n", argv[0]);
        return 2;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &at.sin_addr);
    const std::string line = "GET /stall HTTP/1.1\r\n";
    const std::string head = line + "Host: o\r\nX-Slow: ";
    std::vector<int> connections;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "connection %d could not be made\n", i);
            return 1;
        }
        connections.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::size_t sent = line.size();; ++sent) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 10000) != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) {
                return 0;
            }
            continue;
        }
        // The last byte again once the rest went: the head never ends.
        const char next = head[std::min(sent, head.size() - 1)];
        for (const int fd : connections) {
            static_cast<void>(::send(fd, &next, 1, MSG_NOSIGNAL));
        }
    }
}
