// Test sender: writes the 2848-byte record held in a file to a notification socket, then prints
// what came back before the server closed the connection ("closed" or "open" after 2 s), so that
// a test run under another uid can see whether the server kept or dropped its connection.
//   notify-test-send <socket path> <record file>
#include "platform/posix/unique_fd.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::vector<char> record((std::istreambuf_iterator<char>(file)), {});
    tavrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("connect failed\n");
        return 1;
    }
    if (::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size())) {
        std::printf("send failed\n");
        return 1;
    }
    pollfd watched{fd.get(), POLLIN, 0};
    char byte = 0;
    bool closed = ::poll(&watched, 1, 2000) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0;
    std::printf(closed ? "closed\n" : "open\n");
    return 0;
}
