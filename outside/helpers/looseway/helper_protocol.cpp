/*
 * Moves the protocol off descriptors 0 and 1, then transfers whole blocks over it, looping because
 * a socket may take or give fewer bytes than asked. takeProtocolDescriptors has to run before
 * anything prints. The transfer loops return only once the full length is done.
 */
#include "outside/helpers/looseway/helper_protocol.h"

#include <cerrno>
#include <err.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::sharemounts {

ProtocolDescriptors takeProtocolDescriptors() {
    ProtocolDescriptors descriptors{dup(0), dup(1)};
    if (descriptors.in < 0 || descriptors.out < 0) {
        errx(errno, "dup");
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        // Descriptors 0 and 1 were open when null was opened, so null has a higher number and
        // closing it leaves both redirections in place.
        close(null);
    } else {
        close(0);
        close(1);
    }
    return descriptors;
}

void readExactly(int fd, void* bytes, std::size_t length) {
    auto* at = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t got = read(fd, at, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            errx(errno, "read");
        }
        if (got == 0) {
            errx(32, "read");
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
}

void writeExactly(int fd, const void* bytes, std::size_t length) {
    const auto* at = static_cast<const char*>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE. It needs
        // send, so fd must be a socket.
        const ssize_t sent = send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            errx(errno, "write");
        }
        if (sent == 0) {
            errx(32, "write");
        }
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

} // namespace tavrel::sharemounts
