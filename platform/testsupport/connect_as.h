// A stream connection to a local socket whose peer credentials (SO_PEERCRED) name another user,
// made by this root process without a child: the effective ids are switched for the connect()
// alone, as the kernel records the credentials there; and the wait for the server to be done with
// it, and the writing of what the peer sends. For fuzz targets that play a hostile local user
// against a server in the same process; tests use child processes (testsupport.h). Threads: the
// effective ids are the whole process's for that moment; call it while no other thread opens files
// or sockets whose owner matters.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::testing {

// Ends the process with status 77 (a skipped test to ctest) unless it runs as root, which
// connectAs needs.
inline void requireRootOrSkip(const char* program) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: plays a local user against a server, which needs root\n",
                     program);
        std::_Exit(77);
    }
}

// The connected socket, or an empty one when the server refused or is absent. Throws
// std::runtime_error when the ids cannot be switched or restored.
inline UniqueFd connectAs(const std::string& path, uid_t uid, gid_t gid) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof(address.sun_path)) {
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const uid_t savedUid = ::geteuid();
    const gid_t savedGid = ::getegid();
    if (::setegid(gid) != 0 || ::seteuid(uid) != 0) {
        throw std::runtime_error("connectAs: cannot take the user's ids");
    }
    const int connected =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (::seteuid(savedUid) != 0 || ::setegid(savedGid) != 0) {
        throw std::runtime_error("connectAs: cannot restore the ids");
    }
    if (connected != 0) {
        return {};
    }
    return fd;
}

// Writes `size` bytes to the stream socket `fd`, as far as the peer takes them: the bytes written
// (fewer when the peer closed or the buffer filled for good).
inline std::size_t sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::send(fd, data + written, size - written, MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    return written;
}

// Reads and drops whatever the server wrote to `fd`; true once the server has closed its end
// (end of stream or a reset), so that a caller knows the server is done with the connection.
inline bool serverClosed(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
        return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

} // namespace tavrel::testing
