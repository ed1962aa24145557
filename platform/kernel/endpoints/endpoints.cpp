/*
 * Turns names into file paths and paths into AF_UNIX SOCK_SEQPACKET sockets, and uses flock on a
 * lock file to tell whether an extension's host is running. The functions returning a UniqueFd
 * report failure as an invalid descriptor with an errno value in `error`, and leave `error` alone
 * on success. An empty path means the name was refused, so it is turned away before any file is
 * opened. No state is kept in the process: hosts and clients meet only through the file system and
 * the lock.
 */
#include "platform/kernel/endpoints/endpoints.h"

#include "platform/paths/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, the longest
    // accepted path has 107 characters.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "/run/x/sock" gives "/run/x", while "/sock" and a bare "sock" both give "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string controlSocketPath(std::string_view controlName) {
    return paths::joinChecked(paths::resolve(paths::kKernelControlDir), controlName);
}

std::string sysctlSocketPath(std::string_view fullName) {
    return paths::joinChecked(paths::resolve(paths::kSysctlDir), fullName);
}

std::string extensionLockPath(std::string_view bundleIdentifier) {
    const std::string name = std::string(bundleIdentifier) + ".lock";
    return paths::joinChecked(paths::resolve(paths::kLoadedExtensionsDir), name);
}

UniqueFd lockExtension(std::string_view bundleIdentifier, int& error) {
    const std::string path = extensionLockPath(bundleIdentifier);
    if (path.empty()) {
        error = EINVAL;
        return {};
    }
    if (paths::ensureDirectory(folderOf(path), 0, 0, 0755) == paths::CreateResult::Failed) {
        error = errno != 0 ? errno : EACCES;
        return {};
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        error = errno;
        return {};
    }
    // The lock belongs to the open file description, so it lasts until the returned descriptor is
    // closed, and the kernel drops it when the process dies. The lock file itself stays behind and
    // means nothing without the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

bool extensionLoaded(std::string_view bundleIdentifier) {
    const std::string path = extensionLockPath(bundleIdentifier);
    UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return false;
    }
    // A shared lock is refused only while the host holds its exclusive one.
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

UniqueFd listenSequencedPacket(const std::string& path, int& error) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        error = ENAMETOOLONG;
        return {};
    }
    if (paths::ensureDirectory(folderOf(path), 0, 0, 0755) == paths::CreateResult::Failed) {
        error = errno != 0 ? errno : EACCES;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errno;
        return {};
    }
    // Only one host serves a name; whoever loads it replaces what a dead host left behind.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = errno;
        return {};
    }
    // bind creates the file with a mode cut by the umask, and connecting needs write permission on
    // it, hence the chmod. A client arriving before listen is refused, which
    // connectSequencedPacket reports as ENOENT.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

UniqueFd connectSequencedPacket(const std::string& path, int& error) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        error = path.empty() ? ENOENT : ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = errno;
        return {};
    }
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // A socket file nobody listens on is an endpoint that is not there.
        error = errno == ECONNREFUSED ? ENOENT : errno;
        return {};
    }
    return fd;
}

} // namespace tavrel::kernel::host
