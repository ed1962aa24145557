#include "platform/kernel/linux/socket_owner.h"

#include "platform/posix/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

// The kernel answers one message and, for a missing socket, an error: far below this.
constexpr std::size_t kDiagAnswerLimit = 8192;
constexpr int kDiagAnswerTimeoutMs = 1000;

// Every TCP state: the program's socket is normally ESTABLISHED, but may be closing already.
constexpr std::uint32_t kAllStates = ~std::uint32_t{0};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

bool sameSocket(const inet_diag_sockid& id, const TcpFourTuple& tuple) {
    return id.idiag_src[0] == tuple.localAddress && id.idiag_sport == tuple.localPort &&
           id.idiag_dst[0] == tuple.remoteAddress && id.idiag_dport == tuple.remotePort;
}

// The target of symbolic link `name` in directory `directory`; empty when unreadable.
std::string readLinkAt(int directory, const char* name) {
    char target[4096];
    const ssize_t length = ::readlinkat(directory, name, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(length));
}

bool holdsSocket(int processDirectory, const std::string& wanted) {
    UniqueFd descriptors(
        ::openat(processDirectory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!descriptors) {
        return false;
    }
    DIR* listing = ::fdopendir(descriptors.get());
    if (listing == nullptr) {
        return false;
    }
    descriptors.release(); // closedir closes it
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        if (readLinkAt(::dirfd(listing), entry->d_name) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

std::string programName(int processDirectory) {
    std::string executable = readLinkAt(processDirectory, "exe");
    // A program whose file was replaced or removed since it started keeps running under it.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.size() > kDeleted.size() && executable.ends_with(kDeleted)) {
        executable.resize(executable.size() - kDeleted.size());
    }
    const std::size_t slash = executable.rfind('/');
    if (!executable.empty() && slash != std::string::npos && slash + 1 < executable.size()) {
        return executable.substr(slash + 1);
    }
    UniqueFd comm(::openat(processDirectory, "comm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!comm) {
        return {};
    }
    char text[64];
    const ssize_t length = ::read(comm.get(), text, sizeof text);
    if (length <= 0) {
        return {};
    }
    std::string name(text, static_cast<std::size_t>(length));
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

bool isProcessId(const char* name, Pid& pid) {
    if (*name == '\0' || std::strlen(name) > 10) {
        return false;
    }
    long long value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (value <= 0 || value > 0x7fffffff) {
        return false;
    }
    pid = static_cast<Pid>(value);
    return true;
}

// `pid`'s program when it holds `wanted`.
std::optional<SocketOwnerProcess> ownerIfHolding(int root, Pid pid, const std::string& wanted) {
    UniqueFd directory(::openat(root, std::to_string(pid).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory || !holdsSocket(directory.get(), wanted)) {
        return std::nullopt;
    }
    std::string name = programName(directory.get());
    if (name.empty()) {
        return std::nullopt; // gone between the two reads
    }
    return SocketOwnerProcess{pid, std::move(name)};
}

} // namespace

std::vector<std::byte> inetDiagRequest(const TcpFourTuple& tuple, std::uint32_t sequence) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = kAllStates;
    request.body.id.idiag_sport = tuple.localPort;
    request.body.id.idiag_dport = tuple.remotePort;
    request.body.id.idiag_src[0] = tuple.localAddress;
    request.body.id.idiag_dst[0] = tuple.remoteAddress;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const auto* bytes = reinterpret_cast<const std::byte*>(&request);
    return std::vector<std::byte>(bytes, bytes + sizeof request);
}

std::optional<DiagSocket> parseInetDiagAnswer(std::span<const std::byte> answer,
                                              const TcpFourTuple& tuple) {
    while (answer.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, answer.data(), sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) {
            return std::nullopt;
        }
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) {
            return std::nullopt;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg message;
            std::memcpy(&message, answer.data() + NLMSG_HDRLEN, sizeof message);
            if (message.idiag_family == AF_INET && sameSocket(message.id, tuple)) {
                return DiagSocket{message.idiag_uid, static_cast<ino_t>(message.idiag_inode)};
            }
        }
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= answer.size()) {
            break;
        }
        answer = answer.subspan(step);
    }
    return std::nullopt;
}

std::optional<DiagSocket> lookupInetDiag(const TcpFourTuple& tuple) {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return std::nullopt;
    }
    const std::vector<std::byte> request = inetDiagRequest(tuple, 1);
    sockaddr_nl kernelAddress{};
    kernelAddress.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernelAddress),
                 sizeof kernelAddress) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    pollfd ready{diag.get(), POLLIN, 0};
    if (::poll(&ready, 1, kDiagAnswerTimeoutMs) != 1) {
        return std::nullopt;
    }
    // On the stack: the web daemon asks once for every connection a flood brings.
    std::array<std::byte, kDiagAnswerLimit> answer;
    ssize_t got = -1;
    do {
        got = ::recv(diag.get(), answer.data(), answer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    return parseInetDiagAnswer(std::span(answer).first(static_cast<std::size_t>(got)), tuple);
}

std::optional<SocketOwnerProcess> findSocketOwner(const std::string& procRoot, ino_t inode, Uid uid,
                                                  Pid likely) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    UniqueFd root(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        return std::nullopt;
    }
    if (likely > 0) {
        if (auto owner = ownerIfHolding(root.get(), likely, wanted)) {
            return owner;
        }
    }
    DIR* listing = ::opendir(procRoot.c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::vector<Pid> ownProcesses;
    std::vector<Pid> otherProcesses;
    while (const dirent* entry = ::readdir(listing)) {
        Pid pid = 0;
        struct stat status {};
        if (!isProcessId(entry->d_name, pid) ||
            ::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode)) {
            continue;
        }
        (status.st_uid == uid ? ownProcesses : otherProcesses).push_back(pid);
    }
    ::closedir(listing);

    for (const std::vector<Pid>* processes : {&ownProcesses, &otherProcesses}) {
        for (const Pid pid : *processes) {
            if (pid == likely) {
                continue;
            }
            if (auto owner = ownerIfHolding(root.get(), pid, wanted)) {
                return owner;
            }
        }
    }
    return std::nullopt;
}

} // namespace tavrel::kernel::host
