/*
 * Turns a path into a listening stream socket. When bind fails, a probe connection decides: if
 * someone answers, the path is left alone, otherwise the file is removed and bind is tried once
 * more. The caller's listener is assigned only on success; until then the local socket closes
 * itself on return.
 */
#include "platform/posix/unix_listener.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel {

UnixListenResult listenOnUnixPath(const std::string& path, mode_t mode, UniqueFd* listener) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed, so a path shorter than sun_path stays terminated: with Linux's 108
    // bytes, 107 fit and 108 are refused. An empty path would ask Linux for an abstract name
    // instead of a file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return UnixListenResult::Failed;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        return UnixListenResult::Failed;
    }
    if (::bind(socket.get(), raw, sizeof address) != 0) {
        // A separate socket does the probing, so the one to be bound stays unconnected for the
        // second bind.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), raw, sizeof address) == 0) {
            return UnixListenResult::AlreadyServed;
        }
        ::unlink(path.c_str());
        if (::bind(socket.get(), raw, sizeof address) != 0) {
            return UnixListenResult::Failed;
        }
    }
    // Bound but not listening: a connect is refused until listen(), so the wider mode the umask
    // gave the new file is never usable.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        // unlink may overwrite the errno that the caller needs.
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return UnixListenResult::Failed;
    }
    *listener = std::move(socket);
    return UnixListenResult::Listening;
}

} // namespace tavrel
