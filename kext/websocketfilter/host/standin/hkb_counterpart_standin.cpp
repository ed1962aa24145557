// Stand-in for the web-protection daemon's side of the web extension, for trying the extension
// by hand without that daemon: registers as the extension's counterpart, listens on 127.0.0.1, sets
// the redirect port, and for each redirected connection asks selector 0 with the connection
// riding along and prints the program, pid, uid and original destination of the record; then
// answers the connection one byte and closes it. With --origin it is instead a plain origin
// server on ADDRESS:PORT that answers each connection one byte.
//
//     hkb-counterpart-standin
//     hkb-counterpart-standin --origin 198.51.100.10 80
//
// Threads: main only. Must run as root (only root's client may be the counterpart).
#include "kext/websocketfilter/socket_info.h"
#include "platform/kernel/client/iokit_client.h"
#include "platform/kernel/socket_filter.h"
#include "platform/posix/unique_fd.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace tavrel;

// Gives a listening IPv4 socket, or an empty descriptor when a step fails. A failed socket call
// needs no check of its own, because bind then fails on the invalid descriptor. Port 0 lets the
// system choose a free port.
UniqueFd listenOn(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets the port be bound again soon after an earlier run, while old connections are still in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Reads the client's byte and answers one.
void answer(int connection) {
    // The read waits until the client sends or closes. Both servers call this from their accept
    // loop, so connections are served one after another.
    char byte = 0;
    static_cast<void>(::read(connection, &byte, 1));
    static_cast<void>(::write(connection, "y", 1));
}

// Returns only when it cannot listen; after that the loop runs until the process is killed.
int serveOrigin(const char* address, std::uint16_t port) {
    const UniqueFd listener = listenOn(address, port);
    if (!listener) {
        std::perror("origin: listen");
        return EXIT_FAILURE;
    }
    std::printf("origin: listening on %s:%u\n", address, port);
    // Flushed because stdout is fully buffered when it goes to a file or pipe, and this process
    // has no normal end that would write out the rest.
    std::fflush(stdout);
    while (true) {
        // A failed accept gives an empty descriptor and the loop simply tries again.
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
            std::printf("origin: a direct connection\n");
            std::fflush(stdout);
            answer(connection.get());
        }
    }
}

// For calls of which only the return code matters; any outputs are dropped.
kernel::IOReturn call(kernel::client::ServiceConnection& service, std::uint32_t selector,
                      std::vector<std::uint64_t> scalars) {
    kernel::client::MethodCall request;
    request.selector = selector;
    request.scalarInput = std::move(scalars);
    return service.callMethod(request).result;
}

// Connects to the service, opens the proxy's listener, registers, and then serves redirected
// connections without end. The service connection stays open in this local for the whole loop,
// since the registration and the later questions go through it.
int serveCounterpart() {
    kernel::client::ServiceConnection service;
    if (kernel::client::openService("com_tavrel_tervola_nke_ZTKNetsift", service) != 0) {
        std::fprintf(stderr, "counterpart: the web extension's service is not there\n");
        return EXIT_FAILURE;
    }
    // Port 0 takes any free port; getsockname below reads back which one it was, for the extension
    // to be told.
    const UniqueFd listener = listenOn("127.0.0.1", 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!listener ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("counterpart: listen");
        return EXIT_FAILURE;
    }
    const std::uint16_t port = ntohs(local.sin_port);
    // Selector 3 registers this client with role 4. The port is passed last, by selector 1, when
    // the listener is already open, so a connection redirected from then on finds a socket. The
    // first refusal skips the remaining calls.
    if (call(service, 3, {4, 0}) != kernel::kIOReturnSuccess ||
        call(service, 2, {0}) != kernel::kIOReturnSuccess ||
        call(service, 1, {port}) != kernel::kIOReturnSuccess) {
        std::fprintf(stderr, "counterpart: the extension refused (not root?)\n");
        return EXIT_FAILURE;
    }
    std::printf("counterpart: registered, proxy port %u\n", port);
    std::fflush(stdout);
    while (true) {
        sockaddr_in peer{};
        // accept4 overwrites the length with the size it filled in, so it is set afresh on each
        // round.
        length = sizeof peer;
        UniqueFd connection(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!connection) {
            continue;
        }
        // The peer is the redirected program's own end of the connection, which identifies it to
        // the extension. Address and port are passed on in network byte order, as accept4 gave
        // them.
        const auto address = kernel::SocketAddress::ipv4(peer.sin_addr.s_addr, peer.sin_port);
        kernel::client::MethodCall request;
        request.selector = 0;
        request.structureInput = address.used();
        request.structureOutputCapacity = sizeof(hkb::socket_info);
        // The accepted socket rides along with the question; it is still needed afterwards for the
        // answer.
        request.descriptor = connection.get();
        const kernel::client::MethodResult result = service.callMethod(request);
        hkb::socket_info record{};
        // The size must match exactly before the bytes are copied into the record. A reply of
        // another size takes the failure branch even with a success code, and then prints 0x0.
        if (result.result == kernel::kIOReturnSuccess &&
            result.structureOutput.size() == sizeof record) {
            std::memcpy(&record, result.structureOutput.data(), sizeof record);
            // Ends the name within its array, so that printing it with %s cannot run past the
            // field.
            record.process_name[sizeof record.process_name - 1] = '\0';
            // Stays as the printed address if inet_ntop cannot convert the record's bytes.
            char destination[INET_ADDRSTRLEN] = "0.0.0.0";
            ::inet_ntop(AF_INET, record.remote_address + 4, destination, sizeof destination);
            // The port lies in bytes 2 and 3, high byte first, with the IPv4 address from byte 4
            // on. Bytes 0x01 and 0xBB give 256 + 187 = 443.
            const unsigned originalPort =
                (unsigned{record.remote_address[2]} << 8) | record.remote_address[3];
            std::printf("counterpart: program \"%s\" pid %d uid %d original destination %s:%u\n",
                        record.process_name, record.pid, record.uid, destination, originalPort);
        } else {
            std::printf("counterpart: selector 0 failed: 0x%x\n",
                        static_cast<unsigned>(result.result));
        }
        std::fflush(stdout);
        // Done even when the question failed, so the client gets its byte and does not wait in
        // vain.
        answer(connection.get());
    }
}

} // namespace

// The number of arguments picks the mode: none runs the counterpart, three with --origin run the
// origin server. Other combinations print the usage and exit with 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::printf("usage: hkb-counterpart-standin [--origin ADDRESS PORT]\n");
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--origin") {
        return serveOrigin(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: hkb-counterpart-standin [--origin ADDRESS PORT]\n");
        return 2;
    }
    return serveCounterpart();
}
