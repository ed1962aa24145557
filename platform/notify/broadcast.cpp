#include "platform/notify/broadcast.h"

#include "platform/notify/message.h"
#include "platform/notify/socket_dir.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::notify {

namespace {

// Queued datagrams stay charged to the socket that sent them until their receivers read them,
// so the buffer must hold one datagram of the largest size (the kernel doubles this value and
// caps it at net.core.wmem_max).
constexpr int kSendBufferSize = 2 * static_cast<int>(kMaxDatagramSize);

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

enum class SendOutcome { Sent, ReceiverFull, Refused, Unreachable, Failed };

class Poster {
  public:
    explicit Poster(std::span<const std::uint8_t> datagram) : datagram_(datagram) {}

    bool open(std::string* errorText) {
        socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket_) {
            return fail(errorText, "cannot create a socket to post notifications");
        }
        if (setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferSize,
                       sizeof kSendBufferSize) != 0) {
            return fail(errorText, "cannot size the notification send buffer");
        }
        return true;
    }

    // `target` is an O_PATH descriptor of the receiver's socket file.
    SendOutcome sendTo(int target, std::string* errorText) {
        SendOutcome outcome = sendOnce(target, errorText);
        if (outcome != SendOutcome::ReceiverFull) {
            return outcome;
        }
        // EAGAIN also comes when our own buffer is full of datagrams that earlier receivers
        // have not read yet. A fresh socket starts empty: if it is refused too, the receiver
        // really is full.
        if (!open(errorText)) {
            return SendOutcome::Failed;
        }
        return sendOnce(target, errorText);
    }

  private:
    static bool fail(std::string* errorText, const std::string& what) {
        if (errorText != nullptr) {
            *errorText = what + ": " + std::strerror(errno);
        }
        return false;
    }

    SendOutcome sendOnce(int target, std::string* errorText) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = "/proc/self/fd/" + std::to_string(target);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ssize_t sent = -1;
        do {
            sent = sendto(socket_.get(), datagram_.data(), datagram_.size(),
                          MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) {
            return SendOutcome::Sent;
        }
        switch (errno) {
        case EAGAIN:
            return SendOutcome::ReceiverFull;
        case ECONNREFUSED:
            return SendOutcome::Refused;
        case EACCES:
        case EPERM:
        case EPROTOTYPE:
        case ECONNRESET:
            // Someone else's socket this user may not write to, or no datagram socket at all.
            return SendOutcome::Unreachable;
        case ENOENT:
            // The target is held open, so only a missing /proc explains this.
            fail(errorText, "cannot address notification sockets through /proc");
            return SendOutcome::Failed;
        default:
            fail(errorText, "cannot post a notification");
            return SendOutcome::Failed;
        }
    }

    std::span<const std::uint8_t> datagram_;
    UniqueFd socket_;
};

bool isRunning(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the refusing socket `name` (opened as `target`) when nobody can still own it.
void removeIfAbandoned(int directory, const char* name, pid_t owner, const struct stat& target) {
    if (isRunning(owner)) {
        return;
    }
    struct stat now {};
    if (fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(now.st_mode) ||
        !sameFile(now, target)) {
        return;
    }
    // Fails in a sticky folder for another user's socket, or when another poster was quicker;
    // either way someone entitled to it removes it.
    unlinkat(directory, name, 0);
}

} // namespace

bool broadcast(const std::string& directory, std::span<const std::uint8_t> datagram,
               std::string* errorText) {
    if (datagram.size() > kMaxDatagramSize) {
        if (errorText != nullptr) {
            *errorText = "notification datagram of " + std::to_string(datagram.size()) +
                         " bytes exceeds " + std::to_string(kMaxDatagramSize);
        }
        return false;
    }
    DirectoryStream stream(opendir(directory.c_str()));
    if (!stream) {
        if (errno == ENOENT) {
            return true;
        }
        if (errorText != nullptr) {
            *errorText = "cannot read " + directory + ": " + std::strerror(errno);
        }
        return false;
    }
    Poster poster(datagram);
    if (!poster.open(errorText)) {
        return false;
    }
    const int directoryFd = dirfd(stream.get());
    bool succeeded = true;
    while (true) {
        errno = 0;
        const dirent* entry = readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) {
                if (errorText != nullptr) {
                    *errorText = "cannot read " + directory + ": " + std::strerror(errno);
                }
                return false;
            }
            break;
        }
        if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        std::optional<pid_t> owner = socketOwnerPid(entry->d_name);
        if (!owner) {
            continue;
        }
        UniqueFd target(openat(directoryFd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat targetInfo {};
        if (!target || fstat(target.get(), &targetInfo) != 0 || !S_ISSOCK(targetInfo.st_mode)) {
            continue;
        }
        switch (poster.sendTo(target.get(), errorText)) {
        case SendOutcome::Refused:
            removeIfAbandoned(directoryFd, entry->d_name, *owner, targetInfo);
            break;
        case SendOutcome::Failed:
            succeeded = false;
            break;
        case SendOutcome::Sent:
        case SendOutcome::ReceiverFull:
        case SendOutcome::Unreachable:
            break;
        }
    }
    return succeeded;
}

} // namespace tavrel::notify
