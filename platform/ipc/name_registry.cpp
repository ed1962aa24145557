#include "platform/ipc/name_registry.h"

#include "platform/paths/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::ipc {
namespace {

// Sticky and world-writable, and root's own: see the header.
constexpr mode_t kSharedDirectoryMode = 01777;
constexpr mode_t kRootDirectoryMode = 0755;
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

// The shared folder, made by root's registrations: its parent, the suite's run folder, is
// created by root and only root may write it, so no other user could make the folder there. An
// existing sticky, world-writable folder of root's is left as it is (it holds other users'
// names).
bool prepareSharedDirectoryAsRoot(std::string* error) {
    const std::string directory = registeredNameDirectory();
    struct stat info {};
    if (lstat(directory.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            *error = "the shared folder " + directory + " is not a folder";
            return false;
        }
        if (info.st_uid == 0 && (info.st_mode & 07777) == kSharedDirectoryMode) {
            return true;
        }
    }
    return paths::ensureDirectory(directory, 0, 0, kSharedDirectoryMode, error) !=
           paths::CreateResult::Failed;
}

// The folder this process registers in, made if missing. Root's folder must be a real folder of
// root's that nobody else may write, whoever made it first.
bool prepareDirectory(const std::string& directory, std::string* error) {
    const bool rootFolder = geteuid() == 0;
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (rootFolder && (info.st_uid != 0 || (info.st_mode & 07777) != kRootDirectoryMode))) {
        if (paths::ensureDirectory(directory, 0, 0,
                                   rootFolder ? kRootDirectoryMode : kSharedDirectoryMode,
                                   error) == paths::CreateResult::Failed) {
            return false;
        }
    }
    if (!rootFolder) {
        return true;
    }
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the folder " + directory + " is not a folder only root may write";
        return false;
    }
    return prepareSharedDirectoryAsRoot(error);
}

enum class LockResult { Locked, Held, Failed };

// Opens the lock file without following a link and without waiting (a FIFO in its place would
// otherwise block the open for good), creating it when missing. O_CREAT is tried only on a file
// that is absent, because opening someone else's file with O_CREAT in a sticky folder is refused
// (fs.protected_regular) even where plain opening works. Anything but a regular file of ours is
// removed where we may (our own folder), and refused where we may not.
LockResult openLockFile(const std::string& path, UniqueFd* out, std::string* error) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd lock(open(path.c_str(), kFlags));
        if (!lock && errno == ENOENT) {
            lock.reset(open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLockMode));
            if (!lock && errno == EEXIST) {
                continue;
            }
            // The umask must not take read access from other users' registration attempts.
            if (lock && fchmod(lock.get(), kLockMode) != 0) {
                break;
            }
        }
        struct stat info {};
        if (lock && fstat(lock.get(), &info) != 0) {
            break;
        }
        if (lock && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
            *out = std::move(lock);
            return LockResult::Locked;
        }
        // A link (ELOOP), a FIFO, a device or another user's file: not a lock of this name.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "the lock file " + path + " is not a regular file of uid " +
                     std::to_string(geteuid()) + " and cannot be replaced";
            return LockResult::Held;
        }
    }
    *error = systemError("cannot open", path);
    return LockResult::Failed;
}

// Takes the name's lock. The file may be unlinked by the previous holder between our open and
// our flock; then the lock we got is on a file nobody else will look at, so start again.
LockResult takeLock(const std::string& path, UniqueFd* out, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd lock;
        if (const LockResult opened = openLockFile(path, &lock, error);
            opened != LockResult::Locked) {
            return opened;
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
        if (fstat(lock.get(), &held) == 0 && lstat(path.c_str(), &current) == 0 &&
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

std::string rootRegisteredNameDirectory() {
    return paths::resolve(paths::kRootDistantObjectDir);
}

std::string socketPathForName(const std::string& directory, std::string_view name) {
    const std::string path = paths::joinChecked(directory, name);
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
    const std::string directory =
        geteuid() == 0 ? rootRegisteredNameDirectory() : registeredNameDirectory();
    const std::string socketPath = socketPathForName(directory, name);
    if (socketPath.empty()) {
        text = "cannot register \"" + std::string(name) + "\": not a usable service name";
        return nullptr;
    }
    if (!prepareDirectory(directory, &text)) {
        return nullptr;
    }
    const std::string lockPath = socketPath + std::string(kLockSuffix);
    UniqueFd lock;
    switch (takeLock(lockPath, &lock, &text)) {
    case LockResult::Locked:
        break;
    case LockResult::Held:
        text = "the name \"" + std::string(name) + "\" is registered by another process" +
               (text.empty() ? "" : " (" + text + ")");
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

namespace {

ConnectedSocket connectInDirectory(const std::string& directory, std::string_view name,
                                   Timeout timeout) {
    ConnectedSocket result;
    sockaddr_un address{};
    if (!makeAddress(socketPathForName(directory, name), &address)) {
        result.status = ConnectStatus::Absent;
        return result;
    }
    // No time at all: a full backlog answers at once (a socket that never blocks), where a
    // blocking connect with no SO_SNDTIMEO would wait for ever.
    const bool waits = timeout > Timeout::zero();
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0));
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

} // namespace

ConnectedSocket connectToRegisteredName(std::string_view name, Timeout timeout) {
    ConnectedSocket root = connectInDirectory(rootRegisteredNameDirectory(), name, timeout);
    if (root.status != ConnectStatus::Absent) {
        return root;
    }
    return connectInDirectory(registeredNameDirectory(), name, timeout);
}

} // namespace tavrel::ipc
