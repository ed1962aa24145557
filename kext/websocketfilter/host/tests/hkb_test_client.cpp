// The test client of the interception tests, copied under the names of programs the filter
// tells apart ("curl", "Curl", "curl2"): connects to ADDRESS:PORT, writes one byte, waits up to
// ten seconds for one byte back, and exits 0 when it came. Test code.
//
//     hkb_test_client ADDRESS PORT
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return 3;
    }
    char byte = 'x';
    if (::write(fd, &byte, 1) != 1) {
        return 4;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1 || ::read(fd, &byte, 1) != 1) {
        return 5;
    }
    return 0;
}
