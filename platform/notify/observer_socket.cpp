#include "platform/notify/observer_socket.h"

#include "platform/notify/message.h"
#include "platform/notify/socket_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::notify {

namespace {

// Fresh names collide only with leftovers of a process that had our pid and drew the same 64
// random bits; a few tries make that impossible in practice.
constexpr int kBindAttempts = 8;

// Every local user may post, so every local user may connect; observers of notifications that
// matter for safety filter by the sender's uid instead.
constexpr mode_t kSocketMode = 0666;

bool fail(std::string* errorText, const std::string& what) {
    if (errorText != nullptr) {
        *errorText = what + ": " + std::strerror(errno);
    }
    return false;
}

// Closes every descriptor an SCM_RIGHTS message put into this process.
void closePassedDescriptors(const cmsghdr* message) {
    std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(message);
    for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
        UniqueFd owned(fd);
    }
}

// The sockets this process bound and has not removed yet, removed when it exits: the default
// centre is never destroyed (observers and posts may outlive static destruction), so its socket
// would otherwise stay in the folder after a daemon's clean stop. A forked child inherits the
// list and the exit handler but removes none of its parent's sockets.
class BoundSockets {
  public:
    static BoundSockets& shared() {
        static auto* sockets = new BoundSockets; // never destroyed: the exit handler reads it
        return *sockets;
    }

    void add(const std::string& path) {
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit([] { shared().removeAll(); }); });
        std::lock_guard lock(mutex_);
        owners_[path] = getpid();
    }

    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        owners_.erase(path);
    }

  private:
    void removeAll() {
        std::lock_guard lock(mutex_);
        for (const auto& [path, owner] : owners_) {
            if (owner == getpid()) {
                unlink(path.c_str());
            }
        }
        owners_.clear();
    }

    std::mutex mutex_;
    std::map<std::string, pid_t> owners_;
};

} // namespace

std::unique_ptr<ObserverSocket> ObserverSocket::create(const std::string& directory,
                                                       std::string* errorText) {
    if (!prepareNotifyDirectory(directory, errorText)) {
        return nullptr;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        fail(errorText, "cannot create a notification socket");
        return nullptr;
    }
    // Before bind: no datagram may arrive without the sender's credentials.
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        fail(errorText, "cannot ask for sender credentials");
        return nullptr;
    }
    // No SO_RCVBUF: local datagram queues are bounded by count (net.unix.max_dgram_qlen), and
    // their bytes are charged to the sender's buffer, so the receive buffer size has no effect.
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        std::string path = directory + "/" + makeSocketName(getpid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            if (errorText != nullptr) {
                *errorText = "notification socket path too long: " + path;
            }
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno == EADDRINUSE) {
                continue;
            }
            fail(errorText, "cannot bind notification socket " + path);
            return nullptr;
        }
        // bind applied the umask; the mode must not depend on it.
        if (chmod(path.c_str(), kSocketMode) != 0) {
            fail(errorText, "cannot open notification socket " + path + " to every user");
            unlink(path.c_str());
            return nullptr;
        }
        BoundSockets::shared().add(path);
        return std::make_unique<ObserverSocket>(Key(), std::move(fd), std::move(path));
    }
    if (errorText != nullptr) {
        *errorText = "no free notification socket name in " + directory;
    }
    return nullptr;
}

ObserverSocket::ObserverSocket(Key, UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), ownerPid_(getpid()), buffer_(kMaxDatagramSize) {}

ObserverSocket::~ObserverSocket() {
    // Removed before closing, so that no poster ever finds the name refusing while we live.
    // A failure leaves a dead socket that the next post removes.
    if (getpid() == ownerPid_) {
        unlink(path_.c_str());
        BoundSockets::shared().remove(path_);
    }
}

ReceiveResult ObserverSocket::receive(Datagram& datagram, std::string* errorText) {
    iovec vector{buffer_.data(), buffer_.size()};
    // Room for the credentials only: descriptors someone passes along are discarded by the
    // kernel (MSG_CTRUNC) rather than installed here.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;

    ssize_t received = -1;
    do {
        received = recvmsg(fd_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReceiveResult::Empty;
        }
        fail(errorText, "cannot receive from notification socket " + path_);
        return ReceiveResult::Failed;
    }

    bool haveCredentials = false;
    bool carriedDescriptors = false;
    ucred credentials{};
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
         message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (message->cmsg_type == SCM_RIGHTS) {
            closePassedDescriptors(message);
            carriedDescriptors = true;
        } else if (message->cmsg_type == SCM_CREDENTIALS &&
                   message->cmsg_len == CMSG_LEN(sizeof credentials)) {
            std::memcpy(&credentials, CMSG_DATA(message), sizeof credentials);
            haveCredentials = true;
        }
    }
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !haveCredentials ||
        carriedDescriptors) {
        return ReceiveResult::Dropped;
    }
    datagram.bytes = std::span<const std::uint8_t>(buffer_.data(), static_cast<size_t>(received));
    datagram.senderUid = credentials.uid;
    datagram.senderPid = credentials.pid;
    return ReceiveResult::Received;
}

} // namespace tavrel::notify
