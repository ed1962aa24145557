#include "platform/ipc/name_registry.h"

#include "platform/paths/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tavrel::ipc {
namespace {

// Sticky and world-writable: see the header.
constexpr mode_t kDirectoryMode = 01777;
// Anyone may connect; each service authorises its callers by their peer credentials.
constexpr mode_t kSocketMode = 0666;
constexpr mode_t kLockMode = 0644;
constexpr std::string_view kLockSuffix = ".lock";

std::string systemError(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool makeAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

bool prepareDirectory(std::string* error) {
    const std::string directory = registeredNameDirectory();
    struct stat info {};
    if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    }
    return paths::ensureDirectory(directory, 0, 0, kDirectoryMode, error) !=
           paths::CreateResult::Failed;
}

// Opens the lock file without following a link, creating it when missing. O_CREAT is tried only
// on a file that is absent, because opening someone else's file with O_CREAT in a sticky folder
// is refused (fs.protected_regular) even where plain opening works.
UniqueFd openLockFile(const std::string& path, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd lock(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (lock) {
            return lock;
        }
        if (errno != ENOENT) {
            break;
        }
        lock.reset(
            open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLockMode));
        if (lock) {
            // The umask must not take read access from other users' registration attempts.
            if (fchmod(lock.get(), kLockMode) != 0) {
                break;
            }
            return lock;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    *error = systemError("cannot open", path);
    return {};
}

// Takes the name's lock. The file may be unlinked by the previous holder between our open and
// our flock; then the lock we got is on a file nobody else will look at, so start again.
enum class LockResult { Locked, Held, Failed };
LockResult takeLock(const std::string& path, UniqueFd* out, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd lock = openLockFile(path, error);
        if (!lock) {
            return LockResult::Failed;
        }
        if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return LockResult::Held;
            }
            *error = systemError("cannot lock", path);
            return LockResult::Failed;
        }
        struct stat held {};
        struct stat current {};
        if (fstat(lock.get(), &held) == 0 && stat(path.c_str(), &current) == 0 &&
            held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
            *out = std::move(lock);
            return LockResult::Locked;
        }
    }
    *error = "lock file " + path + " keeps being replaced";
    return LockResult::Failed;
}

UniqueFd listenOn(const std::string& path, std::string* error) {
    sockaddr_un address{};
    if (!makeAddress(path, &address)) {
        *error = "socket path too long: " + path;
        return {};
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        *error = systemError("cannot create socket for", path);
        return {};
    }
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (bind(socket.get(), raw, sizeof address) != 0) {
        if (errno != EADDRINUSE) {
            *error = systemError("cannot bind", path);
            return {};
        }
        // We hold the lock, so whoever left this socket is gone.
        if (unlink(path.c_str()) != 0 || bind(socket.get(), raw, sizeof address) != 0) {
            *error = systemError("cannot replace stale socket", path);
            return {};
        }
    }
    if (chmod(path.c_str(), kSocketMode) != 0 || listen(socket.get(), SOMAXCONN) != 0) {
        *error = systemError("cannot listen on", path);
        unlink(path.c_str());
        return {};
    }
    return socket;
}

} // namespace

std::string registeredNameDirectory() {
    return paths::resolve(paths::kDistantObjectDir);
}

std::string socketPathForName(std::string_view name) {
    const std::string path = paths::joinChecked(registeredNameDirectory(), name);
    sockaddr_un address{};
    if (path.empty() || path.size() + kLockSuffix.size() >= sizeof address.sun_path) {
        return {};
    }
    return path;
}

std::unique_ptr<NameRegistration> NameRegistration::claim(std::string_view name,
                                                          std::string* error) {
    std::string ignored;
    std::string& text = error != nullptr ? *error : ignored;
    const std::string socketPath = socketPathForName(name);
    if (socketPath.empty()) {
        text = "cannot register \"" + std::string(name) + "\": not a usable service name";
        return nullptr;
    }
    if (!prepareDirectory(&text)) {
        return nullptr;
    }
    const std::string lockPath = socketPath + std::string(kLockSuffix);
    UniqueFd lock;
    switch (takeLock(lockPath, &lock, &text)) {
    case LockResult::Locked:
        break;
    case LockResult::Held:
        text = "the name \"" + std::string(name) + "\" is registered by another process";
        return nullptr;
    case LockResult::Failed:
        return nullptr;
    }
    UniqueFd socket = listenOn(socketPath, &text);
    if (!socket) {
        return nullptr;
    }
    return std::unique_ptr<NameRegistration>(new NameRegistration(
        std::string(name), socketPath, lockPath, std::move(lock), std::move(socket)));
}

NameRegistration::NameRegistration(std::string name, std::string socketPath, std::string lockPath,
                                   UniqueFd lock, UniqueFd socket)
    : name_(std::move(name)), socketPath_(std::move(socketPath)), lockPath_(std::move(lockPath)),
      lock_(std::move(lock)), socket_(std::move(socket)) {}

NameRegistration::~NameRegistration() {
    // Both paths go while the lock is still held, so no new holder's files are removed.
    socket_.reset();
    unlink(socketPath_.c_str());
    unlink(lockPath_.c_str());
    lock_.reset();
}

ConnectedSocket connectToRegisteredName(std::string_view name, Timeout timeout) {
    ConnectedSocket result;
    sockaddr_un address{};
    if (!makeAddress(socketPathForName(name), &address)) {
        result.status = ConnectStatus::Absent;
        return result;
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        result.error = std::string("cannot create socket: ") + std::strerror(errno);
        return result;
    }
    // A blocking connect waits while the server's backlog is full, for at most SO_SNDTIMEO.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
    if (setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        result.error = std::string("cannot set connect time-out: ") + std::strerror(errno);
        return result;
    }
    int status = 0;
    do {
        status = connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        const int error = errno;
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
            result.status = ConnectStatus::Absent;
        } else if (error == EAGAIN || error == ETIMEDOUT) {
            result.status = ConnectStatus::TimedOut;
        }
        result.error =
            std::string("cannot connect to ") + address.sun_path + ": " + std::strerror(error);
        return result;
    }
    timeval none{};
    const int flags = fcntl(socket.get(), F_GETFL);
    if (setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 || flags < 0 ||
        fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        result.error = std::string("cannot configure socket: ") + std::strerror(errno);
        return result;
    }
    result.status = ConnectStatus::Connected;
    result.socket = std::move(socket);
    return result;
}

} // namespace tavrel::ipc
