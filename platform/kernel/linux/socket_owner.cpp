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
#include <string_view>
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

// The inode of a descriptor's link target "socket:[N]"; 0 for anything else.
ino_t socketInode(std::string_view target) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!target.starts_with(kPrefix) || !target.ends_with(']') ||
        target.size() <= kPrefix.size() + 1 || target.size() > kPrefix.size() + 21) {
        return 0;
    }
    ino_t inode = 0;
    for (const char c : target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        inode = inode * 10 + static_cast<ino_t>(c - '0');
    }
    return inode;
}

// The socket inode that descriptor link `name` in `directory` names; 0 for anything else.
ino_t socketInodeAt(int directory, const char* name) {
    // On the stack: a search reads thousands of these.
    char target[64];
    const ssize_t length = ::readlinkat(directory, name, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return 0;
    }
    return socketInode(std::string_view(target, static_cast<std::size_t>(length)));
}

// A descriptor number as /proc/<pid>/fd names it; -1 for anything else.
int descriptorNumber(const char* name) {
    Pid number = 0;
    if (std::strcmp(name, "0") == 0) {
        return 0;
    }
    return isProcessId(name, number) ? number : -1;
}

UniqueFd openProcess(int root, Pid pid) {
    return UniqueFd(::openat(root, std::to_string(pid).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

bool ownedBy(int processDirectory, Uid uid) {
    struct stat status {};
    return ::fstat(processDirectory, &status) == 0 && status.st_uid == uid;
}

// The size of `pid`'s descriptor table ("FDSize" in its status file): what a walk of its
// descriptors may cost at most. 0 when it cannot be read.
std::size_t descriptorTableSize(int root, Pid pid) {
    const std::string name = std::to_string(pid) + "/status";
    const UniqueFd status(::openat(root, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!status) {
        return 0;
    }
    // FDSize comes within the first few hundred bytes, before the signal and memory lines.
    std::array<char, 1024> text{};
    ssize_t got = -1;
    do {
        got = ::read(status.get(), text.data(), text.size() - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return 0;
    }
    const std::string_view read(text.data(), static_cast<std::size_t>(got));
    constexpr std::string_view kField = "\nFDSize:";
    const std::size_t at = read.find(kField);
    if (at == std::string_view::npos) {
        return 0;
    }
    std::size_t size = 0;
    for (std::size_t i = at + kField.size(); i < read.size() && read[i] != '\n'; ++i) {
        if (read[i] >= '0' && read[i] <= '9') {
            size = size * 10 + static_cast<std::size_t>(read[i] - '0');
            if (size > (std::size_t{1} << 40)) {
                break;
            }
        }
    }
    return size;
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

// One search's reading of descriptors: it stops at the wanted socket or at the bound, and
// leaves every other socket it reads in the search's memory.
class SocketOwnerSearch::Walk {
  public:
    Walk(SocketOwnerSearch& search, int root, ino_t wanted)
        : search_(search), root_(root), wanted_(wanted),
          left_(search.limits_.descriptorsPerSearch) {}

    // `pid`'s program when it holds the socket.
    std::optional<SocketOwnerProcess> process(Pid pid) {
        const UniqueFd directory = openProcess(root_, pid);
        if (!directory || !holds(pid, directory.get())) {
            return std::nullopt;
        }
        std::string name = programName(directory.get());
        if (name.empty()) {
            return std::nullopt; // gone between the two reads
        }
        return SocketOwnerProcess{pid, std::move(name)};
    }

    bool spent() const { return left_ == 0; }

  private:
    bool holds(Pid pid, int processDirectory) {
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
        while (!found && left_ > 0) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                break;
            }
            const int number = descriptorNumber(entry->d_name);
            if (number < 0) {
                continue;
            }
            --left_;
            ++search_.descriptorsRead_;
            const ino_t inode = socketInodeAt(::dirfd(listing), entry->d_name);
            if (inode == wanted_) {
                found = true;
            } else if (inode != 0) {
                search_.remember(inode, {pid, number});
            }
        }
        ::closedir(listing);
        return found;
    }

    SocketOwnerSearch& search_;
    const int root_;
    const ino_t wanted_;
    std::size_t left_;
};

SocketOwnerSearch::SocketOwnerSearch(std::string procRoot)
    : SocketOwnerSearch(std::move(procRoot), Limits{}) {}

SocketOwnerSearch::SocketOwnerSearch(std::string procRoot, Limits limits)
    : procRoot_(std::move(procRoot)), limits_(limits) {}

std::optional<SocketOwnerProcess> SocketOwnerSearch::find(ino_t inode, Uid uid) {
    UniqueFd root(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root || inode == 0) {
        return std::nullopt;
    }
    if (std::optional<SocketOwnerProcess> owner = fromRemembered(root.get(), inode)) {
        rememberOwner(uid, owner->pid);
        return owner;
    }
    Walk walk(*this, root.get(), inode);
    // Only a process of the uid's own: a pid freed and taken by another user's process since is
    // no guess of this uid's.
    const auto last = lastOwner_.find(uid);
    Pid likely = last != lastOwner_.end() ? last->second : 0;
    if (likely > 0) {
        const UniqueFd directory = openProcess(root.get(), likely);
        if (!directory || !ownedBy(directory.get(), uid)) {
            likely = 0; // walked with the rest, if at all
        } else if (std::optional<SocketOwnerProcess> owner = walk.process(likely)) {
            return owner;
        }
    }
    DIR* listing = walk.spent() ? nullptr : ::opendir(procRoot_.c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::vector<Pid> ownProcesses;
    std::vector<Pid> otherProcesses;
    while (const dirent* entry = ::readdir(listing)) {
        Pid pid = 0;
        struct stat status {};
        if (!isProcessId(entry->d_name, pid) || pid == likely ||
            ::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode)) {
            continue;
        }
        (status.st_uid == uid ? ownProcesses : otherProcesses).push_back(pid);
    }
    ::closedir(listing);

    // A process whose descriptor table could take much of the bound is walked after the rest of
    // its group: a program's connection is found though another process of the same user holds
    // thousands of descriptors.
    const std::size_t largeTable = limits_.descriptorsPerSearch / 2;
    std::optional<SocketOwnerProcess> owner;
    // Whether to stop: the owner found, or the bound spent.
    const auto walked = [&](Pid pid) {
        if (walk.spent()) {
            return true;
        }
        owner = walk.process(pid);
        return owner.has_value();
    };
    for (const std::vector<Pid>* processes : {&ownProcesses, &otherProcesses}) {
        std::vector<Pid> large;
        for (const Pid pid : *processes) {
            if (descriptorTableSize(root.get(), pid) > largeTable) {
                large.push_back(pid);
            } else if (walked(pid)) {
                break;
            }
        }
        for (const Pid pid : large) {
            if (owner || walk.spent() || walked(pid)) {
                break;
            }
        }
        if (owner) {
            rememberOwner(uid, owner->pid);
            return owner;
        }
        if (walk.spent()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<SocketOwnerProcess> SocketOwnerSearch::fromRemembered(int root, ino_t inode) {
    const auto found = sockets_.find(inode);
    if (found == sockets_.end()) {
        return std::nullopt;
    }
    const Place place = found->second;
    // A connection is asked about once: its place is of no use after this.
    sockets_.erase(found);
    const UniqueFd directory = openProcess(root, place.pid);
    if (!directory) {
        return std::nullopt;
    }
    ++descriptorsRead_;
    // The same descriptor may hold another socket by now, or the pid be another process's.
    const std::string link = "fd/" + std::to_string(place.descriptor);
    if (socketInodeAt(directory.get(), link.c_str()) != inode) {
        return std::nullopt;
    }
    std::string name = programName(directory.get());
    if (name.empty()) {
        return std::nullopt;
    }
    return SocketOwnerProcess{place.pid, std::move(name)};
}

void SocketOwnerSearch::remember(ino_t inode, Place place) {
    if (limits_.rememberedSockets == 0) {
        return;
    }
    const auto [at, added] = sockets_.insert_or_assign(inode, place);
    if (!added) {
        return;
    }
    socketsInOrder_.push_back(inode);
    // The order may name sockets already taken out: each name is dropped once from the front.
    while (sockets_.size() > limits_.rememberedSockets ||
           socketsInOrder_.size() > 2 * limits_.rememberedSockets) {
        sockets_.erase(socketsInOrder_.front());
        socketsInOrder_.pop_front();
    }
}

void SocketOwnerSearch::rememberOwner(Uid uid, Pid pid) {
    // Bounded: a search that saw many uids starts over rather than grow.
    if (lastOwner_.size() >= limits_.rememberedUsers && !lastOwner_.contains(uid)) {
        lastOwner_.clear();
    }
    lastOwner_[uid] = pid;
}

} // namespace tavrel::kernel::host
