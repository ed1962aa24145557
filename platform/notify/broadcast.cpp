#include "platform/notify/broadcast.h"

#include "platform/notify/socket_dir.h"
#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

bool failBroadcast(std::string* errorText, const std::string& what) {
    if (errorText != nullptr) {
        *errorText = what + ": " + std::strerror(errno);
    }
    return false;
}

// The address of the socket file held open as `target` (an O_PATH descriptor).
sockaddr_un addressOf(int target) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(target);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd makeSendSocket(std::string* errorText) {
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        failBroadcast(errorText, "cannot create a socket to post notifications");
        return fd;
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize) !=
        0) {
        failBroadcast(errorText, "cannot size the notification send buffer");
        fd.reset();
    }
    return fd;
}

// Sends to `address`, or to the socket's peer when none is given.
SendOutcome sendOnce(int socket, const sockaddr_un* address, std::span<const std::uint8_t> bytes,
                     std::string* errorText) {
    ssize_t sent = -1;
    do {
        sent = sendto(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(address),
                      address != nullptr ? sizeof *address : 0);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        return SendOutcome::Sent;
    }
    switch (errno) {
    case EAGAIN:
        return SendOutcome::ReceiverFull;
    case ECONNREFUSED:
    case ENOTCONN:
        return SendOutcome::Refused;
    case EACCES:
    case EPERM:
    case EPROTOTYPE:
    case ECONNRESET:
    case EPIPE:
        // Someone else's socket this user may not write to, or no datagram socket at all.
        return SendOutcome::Unreachable;
    case ENOENT:
        // The target is held open, so only a missing /proc explains this.
        failBroadcast(errorText, "cannot address notification sockets through /proc");
        return SendOutcome::Failed;
    default:
        failBroadcast(errorText, "cannot post a notification");
        return SendOutcome::Failed;
    }
}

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

// Observer sockets whose file a poster holds open between posts; a user who makes more costs
// the others an open per post, not descriptors without end.
constexpr std::size_t kHeldReceivers = 128;

// Datagrams waiting for one receiver whose queue was full, oldest first.
struct Backlog {
    uid_t owner = 0; // of the receiver's socket file
    UniqueFd socket; // connected to the receiver, so that poll says when it has room
    std::deque<std::vector<std::uint8_t>> datagrams;
    std::size_t bytes = 0;

    void add(std::span<const std::uint8_t> datagram) {
        datagrams.emplace_back(datagram.begin(), datagram.end());
        bytes += datagram.size();
        while (datagrams.size() > kBacklogDatagrams || bytes > kBacklogBytes) {
            bytes -= datagrams.front().size();
            datagrams.pop_front();
        }
    }

    enum class Drain { Empty, Waiting, ReceiverGone };
    Drain drain() {
        while (!datagrams.empty()) {
            switch (sendOnce(socket.get(), nullptr, datagrams.front(), nullptr)) {
            case SendOutcome::Sent:
                bytes -= datagrams.front().size();
                datagrams.pop_front();
                break;
            case SendOutcome::ReceiverFull:
                return Drain::Waiting;
            case SendOutcome::Refused:
            case SendOutcome::Unreachable:
            case SendOutcome::Failed:
                return Drain::ReceiverGone;
            }
        }
        return Drain::Empty;
    }
};

// One observer socket of a folder, as this process knows it.
struct Receiver {
    pid_t owner = 0;
    // O_PATH, not following links, held while the socket is listed (up to kHeldReceivers);
    // empty beyond, then opened for each post. `info` is the held file's.
    UniqueFd file;
    struct stat info {};
    std::uint64_t nextSequence = 1;
    // Connected to the receiver from its first datagram on, while `file` is held: a send to an
    // address walks the path through /proc at every post, which costs more than the send.
    UniqueFd sender;
    std::unique_ptr<Backlog> backlog;
    // Connected to the receiver while a numbered datagram it was sent is lost and no later one
    // shows it: the flusher sends it a sequence mark once it has room.
    UniqueFd gapWatch;
    bool listed = false; // found in the latest listing of its folder
};

// A notify folder and what this process knows of its observer sockets. The listing is kept
// between posts and read again only when inotify reports a change to the folder's names.
struct Folder {
    UniqueFd directory; // O_PATH of the folder itself
    UniqueFd watch;     // inotify; empty when none could be had: then listed at every post
    bool current = false;
    std::map<std::string, Receiver> receivers;
    std::size_t held = 0;    // receivers holding their file
    std::size_t watched = 0; // receivers with a gapWatch, at most kHeldReceivers
};

// The process's posting state: which receivers it numbers datagrams for and which it queues
// for. One per process; a forked child starts afresh.
//
// Threads: posts on any thread and the flusher thread; everything below the mutex is guarded by
// it. Only the flusher ends a backlog (and closes its socket), so the sockets it polls without
// the mutex stay open while it polls.
class Broadcaster {
  public:
    static Broadcaster& shared() {
        // Never destroyed: the flusher and late posts may run during static destruction.
        static auto* broadcaster = new Broadcaster;
        return *broadcaster;
    }

    // `name` nullopt: unknown, sent to this process's sockets too.
    bool post(const std::string& directory, std::optional<std::string_view> name,
              std::span<std::uint8_t> datagram, std::optional<std::size_t> sequenceOffset,
              std::string* errorText);
    void addOwnInterest(const std::string& socketPath, const std::string& name);
    void removeOwnInterest(const std::string& socketPath, const std::string& name);
    void forgetOwnSocket(const std::string& socketPath);

  private:
    Broadcaster() : ownPid_(getpid()) {
        pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                       [] {
                           shared().mutex_.unlock();
                           shared().startAfresh();
                       });
    }

    enum class Listing { Ready, NoFolder, Failed };
    Listing refresh(const std::string& path, Folder& folder, std::string* errorText);
    bool list(const std::string& path, Folder& folder, std::string* errorText);
    void sendTo(Folder& folder, std::map<std::string, Receiver>::iterator receiver,
                std::span<const std::uint8_t> datagram, bool numbered, bool& succeeded,
                std::string* errorText);
    void startAfresh();
    SendOutcome sendDirectly(int target, std::span<const std::uint8_t> datagram,
                             std::string* errorText);
    SendOutcome sendToHeld(Receiver& receiver, std::span<const std::uint8_t> datagram,
                           std::string* errorText);
    bool startBacklog(Receiver& receiver, int target, uid_t owner,
                      std::span<const std::uint8_t> datagram);
    void watchGap(Folder& folder, Receiver& receiver, int target);
    void wakeFlusher();
    void flushGaps(Folder& folder);
    std::size_t waiting() const;
    void startFlusher();
    void flushForever();
    void flushAll();
    void waitForBacklogsAtExit();
    bool ownSocketIgnores(const std::string& directory, const std::string& socketName,
                          std::string_view name) const;

    std::mutex mutex_;
    std::condition_variable drained_;
    UniqueFd socket_; // unconnected, for receivers that take what they are sent
    std::map<std::string, Folder> folders_;
    std::size_t backlogged_ = 0;
    std::map<uid_t, std::size_t> backloggedByOwner_;
    std::size_t gapsWatched_ = 0; // in all folders
    bool flusherStarted_ = false;
    bool exitHandlerRegistered_ = false;
    UniqueFd wake_; // eventfd: a new backlog for the flusher to poll
    pid_t ownPid_;
    // What the observers on this process's own sockets hear, by socket path: one entry per
    // observer, "" for every name.
    std::map<std::string, std::multiset<std::string>> ownInterest_;
};

void Broadcaster::startAfresh() {
    folders_.clear();
    socket_.reset();
    wake_.reset();
    backlogged_ = 0;
    backloggedByOwner_.clear();
    gapsWatched_ = 0;
    flusherStarted_ = false;
    // The parent's observers are not the child's.
    ownPid_ = getpid();
    ownInterest_.clear();
}

void Broadcaster::addOwnInterest(const std::string& socketPath, const std::string& name) {
    std::lock_guard lock(mutex_);
    ownInterest_[socketPath].insert(name);
}

void Broadcaster::removeOwnInterest(const std::string& socketPath, const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto socket = ownInterest_.find(socketPath);
    if (socket == ownInterest_.end()) {
        return;
    }
    if (const auto one = socket->second.find(name); one != socket->second.end()) {
        socket->second.erase(one);
    }
}

void Broadcaster::forgetOwnSocket(const std::string& socketPath) {
    std::lock_guard lock(mutex_);
    ownInterest_.erase(socketPath);
}

// A socket of this process that no observer of `name` listens on: reading the datagram would
// only wake the process to drop it. Sockets of this process that it does not know (a centre
// made before a fork, say) get everything.
bool Broadcaster::ownSocketIgnores(const std::string& directory, const std::string& socketName,
                                   std::string_view name) const {
    const auto socket = ownInterest_.find(directory + "/" + socketName);
    if (socket == ownInterest_.end()) {
        return false;
    }
    return !socket->second.contains("") && !socket->second.contains(std::string(name));
}

SendOutcome Broadcaster::sendDirectly(int target, std::span<const std::uint8_t> datagram,
                                      std::string* errorText) {
    const sockaddr_un address = addressOf(target);
    SendOutcome outcome = sendOnce(socket_.get(), &address, datagram, errorText);
    if (outcome != SendOutcome::ReceiverFull) {
        return outcome;
    }
    // EAGAIN also comes when our own buffer is full of datagrams that earlier receivers have
    // not read yet. A fresh socket starts empty: if it is refused too, the receiver really is
    // full.
    socket_ = makeSendSocket(errorText);
    if (!socket_) {
        return SendOutcome::Failed;
    }
    return sendOnce(socket_.get(), &address, datagram, errorText);
}

UniqueFd connectedTo(int target) {
    UniqueFd socket = makeSendSocket(nullptr);
    if (!socket) {
        return socket;
    }
    const sockaddr_un address = addressOf(target);
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        socket.reset();
    }
    return socket;
}

// A connected socket keeps the datagrams its receiver has not read in its own send buffer, so a
// full one means that this receiver is behind, as its full queue does.
SendOutcome Broadcaster::sendToHeld(Receiver& receiver, std::span<const std::uint8_t> datagram,
                                    std::string* errorText) {
    if (!receiver.sender) {
        receiver.sender = connectedTo(receiver.file.get());
    }
    if (!receiver.sender) {
        // A socket that refuses for now, one this user may not write to, or no descriptor
        // left: the unconnected send tells which.
        return sendDirectly(receiver.file.get(), datagram, errorText);
    }
    const SendOutcome outcome = sendOnce(receiver.sender.get(), nullptr, datagram, errorText);
    if (outcome != SendOutcome::Sent && outcome != SendOutcome::ReceiverFull) {
        receiver.sender.reset();
    }
    return outcome;
}

// False when the receiver misses the datagram: beyond the bounds, or out of descriptors.
bool Broadcaster::startBacklog(Receiver& receiver, int target, uid_t owner,
                               std::span<const std::uint8_t> datagram) {
    const auto owned = backloggedByOwner_.find(owner);
    if (backlogged_ >= kMaxBackloggedReceivers ||
        (owned != backloggedByOwner_.end() && owned->second >= kMaxBackloggedReceiversPerUser)) {
        return false;
    }
    UniqueFd socket = connectedTo(target);
    if (!socket) {
        return false;
    }
    receiver.backlog = std::make_unique<Backlog>();
    receiver.backlog->socket = std::move(socket);
    receiver.backlog->add(datagram);
    receiver.backlog->owner = owner;
    ++backlogged_;
    ++backloggedByOwner_[owner];
    wakeFlusher();
    return true;
}

// The receiver lost a numbered datagram, and the next one may never come (the last of a burst):
// it hears of the loss by a sequence mark as soon as it has room. A watch costs a descriptor
// and no datagrams; a folder has as many as this process holds receivers' files.
void Broadcaster::watchGap(Folder& folder, Receiver& receiver, int target) {
    if (receiver.gapWatch || folder.watched >= kHeldReceivers) {
        return;
    }
    receiver.gapWatch = connectedTo(target);
    if (receiver.gapWatch) {
        ++folder.watched;
        ++gapsWatched_;
        wakeFlusher();
    }
}

void Broadcaster::wakeFlusher() {
    startFlusher();
    if (wake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
    }
}

std::size_t Broadcaster::waiting() const {
    return backlogged_ + gapsWatched_;
}

void Broadcaster::startFlusher() {
    if (flusherStarted_) {
        return;
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    flusherStarted_ = true;
    std::thread([this] {
        pthread_setname_np(pthread_self(), "notify-flusher");
        flushForever();
    }).detach();
    if (!exitHandlerRegistered_) {
        // Tried again with the next flusher when the handler table is full.
        exitHandlerRegistered_ = std::atexit([] { shared().waitForBacklogsAtExit(); }) == 0;
    }
}

// Sends the sequence marks that receivers have room for. A receiver with a backlog needs none:
// the backlog keeps the newest datagram, whose sequence shows the jump.
void Broadcaster::flushGaps(Folder& folder) {
    for (auto& [name, receiver] : folder.receivers) {
        if (!receiver.gapWatch) {
            continue;
        }
        if (!receiver.backlog) {
            const std::vector<std::uint8_t> mark = encodeSequenceMark(receiver.nextSequence - 1);
            if (sendOnce(receiver.gapWatch.get(), nullptr, mark, nullptr) ==
                SendOutcome::ReceiverFull) {
                continue;
            }
        }
        receiver.gapWatch.reset();
        --folder.watched;
        --gapsWatched_;
    }
}

void Broadcaster::flushAll() {
    for (auto& [path, folder] : folders_) {
        flushGaps(folder);
        for (auto& [name, receiver] : folder.receivers) {
            if (!receiver.backlog || receiver.backlog->drain() == Backlog::Drain::Waiting) {
                continue;
            }
            if (--backloggedByOwner_[receiver.backlog->owner] == 0) {
                backloggedByOwner_.erase(receiver.backlog->owner);
            }
            receiver.backlog.reset();
            --backlogged_;
        }
    }
    if (waiting() == 0) {
        drained_.notify_all();
    }
}

void Broadcaster::flushForever() {
    std::vector<pollfd> polled;
    std::unique_lock lock(mutex_);
    // A forked child's flusher never runs; this one serves the process that started it.
    const int wake = wake_.get();
    while (true) {
        flushAll();
        polled.assign(1, pollfd{wake, POLLIN, 0});
        for (auto& [path, folder] : folders_) {
            for (auto& [name, receiver] : folder.receivers) {
                if (receiver.backlog) {
                    polled.push_back(pollfd{receiver.backlog->socket.get(), POLLOUT, 0});
                } else if (receiver.gapWatch) {
                    polled.push_back(pollfd{receiver.gapWatch.get(), POLLOUT, 0});
                }
            }
        }
        lock.unlock();
        if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
            // Nothing here can fail but memory; try again rather than lose the queues.
            std::this_thread::yield();
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wake, &count, sizeof count);
        lock.lock();
    }
}

void Broadcaster::waitForBacklogsAtExit() {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, kExitPatience, [this] { return waiting() == 0; });
}

Broadcaster::Listing Broadcaster::refresh(const std::string& path, Folder& folder,
                                          std::string* errorText) {
    if (folder.watch && folder.current) {
        alignas(inotify_event) char events[4096];
        ssize_t got = 0;
        while ((got = read(folder.watch.get(), events, sizeof events)) > 0) {
            folder.current = false;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                inotify_event event{};
                std::memcpy(&event, events + at, sizeof event);
                if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                    // The folder went: one made at its path later is another.
                    folder.watch.reset();
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }
    // Without a watch nothing says that the folder was replaced: open it afresh for each post.
    if (!folder.watch) {
        folder.directory.reset();
    }
    if (!folder.directory) {
        folder.directory.reset(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.directory) {
            if (errno == ENOENT) {
                return Listing::NoFolder;
            }
            failBroadcast(errorText, "cannot read " + path);
            return Listing::Failed;
        }
        folder.watch.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // Names come and go by creation, removal and renaming; the folder itself may go too.
        constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (folder.watch && inotify_add_watch(folder.watch.get(), path.c_str(), kChanges) < 0) {
            folder.watch.reset();
        }
        folder.current = false;
    }
    if (folder.watch && folder.current) {
        return Listing::Ready;
    }
    return list(path, folder, errorText) ? Listing::Ready : Listing::Failed;
}

bool Broadcaster::list(const std::string& path, Folder& folder, std::string* errorText) {
    const int listed = openat(folder.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirectoryStream stream(listed < 0 ? nullptr : fdopendir(listed));
    if (!stream) {
        if (listed >= 0) {
            close(listed);
        }
        if (errno == ENOENT) {
            folder.receivers.clear();
            return true;
        }
        return failBroadcast(errorText, "cannot read " + path);
    }
    for (auto& [name, receiver] : folder.receivers) {
        receiver.listed = false;
    }
    while (true) {
        errno = 0;
        const dirent* entry = readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return failBroadcast(errorText, "cannot read " + path);
            }
            break;
        }
        if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const std::optional<pid_t> owner = socketOwnerPid(entry->d_name);
        if (!owner) {
            continue;
        }
        const auto [found, added] = folder.receivers.try_emplace(entry->d_name);
        found->second.listed = true;
        found->second.owner = *owner;
        Receiver& receiver = found->second;
        if (added && folder.held < kHeldReceivers) {
            receiver.file.reset(
                openat(folder.directory.get(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (receiver.file && (fstat(receiver.file.get(), &receiver.info) != 0 ||
                                  !S_ISSOCK(receiver.info.st_mode))) {
                receiver.file.reset();
            }
            folder.held += receiver.file ? 1 : 0;
        }
    }
    // Receivers that are gone; those the flusher serves end when it finds them gone.
    std::erase_if(folder.receivers, [&folder](auto& named) {
        if (named.second.listed || named.second.backlog || named.second.gapWatch) {
            return false;
        }
        folder.held -= named.second.file ? 1 : 0;
        return true;
    });
    folder.current = true;
    return true;
}

void Broadcaster::sendTo(Folder& folder, std::map<std::string, Receiver>::iterator found,
                         std::span<const std::uint8_t> datagram, bool numbered, bool& succeeded,
                         std::string* errorText) {
    Receiver& receiver = found->second;
    // Behind a backlog, in order.
    if (receiver.backlog) {
        receiver.backlog->add(datagram);
        return;
    }
    UniqueFd opened;
    struct stat info = receiver.info;
    if (!receiver.file) {
        opened.reset(
            openat(folder.directory.get(), found->first.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!opened || fstat(opened.get(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            return;
        }
    }
    const int target = receiver.file ? receiver.file.get() : opened.get();
    const SendOutcome outcome = receiver.file ? sendToHeld(receiver, datagram, errorText)
                                              : sendDirectly(target, datagram, errorText);
    switch (outcome) {
    case SendOutcome::ReceiverFull:
        if (!startBacklog(receiver, target, info.st_uid, datagram) && numbered) {
            watchGap(folder, receiver, target);
        }
        break;
    case SendOutcome::Refused:
        // A socket refuses for a moment while its owner binds it; it stays known until then.
        // One the flusher serves ends there.
        if (!isRunning(receiver.owner) && !receiver.gapWatch) {
            removeIfAbandoned(folder.directory.get(), found->first.c_str(), receiver.owner, info);
            folder.held -= receiver.file ? 1 : 0;
            folder.receivers.erase(found);
        }
        break;
    case SendOutcome::Failed:
        succeeded = false;
        break;
    case SendOutcome::Sent:
    case SendOutcome::Unreachable:
        break;
    }
}

bool Broadcaster::post(const std::string& directory, std::optional<std::string_view> name,
                       std::span<std::uint8_t> datagram, std::optional<std::size_t> sequenceOffset,
                       std::string* errorText) {
    if (datagram.size() > kMaxDatagramSize) {
        if (errorText != nullptr) {
            *errorText = "notification datagram of " + std::to_string(datagram.size()) +
                         " bytes exceeds " + std::to_string(kMaxDatagramSize);
        }
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!socket_) {
        socket_ = makeSendSocket(errorText);
        if (!socket_) {
            return false;
        }
    }
    const auto [place, added] = folders_.try_emplace(directory);
    Folder& folder = place->second;
    switch (refresh(directory, folder, errorText)) {
    case Listing::Ready:
        break;
    case Listing::NoFolder:
        folders_.erase(place);
        return true;
    case Listing::Failed:
        return false;
    }
    bool succeeded = true;
    for (auto next = folder.receivers.begin(); next != folder.receivers.end();) {
        const auto receiver = next++;
        if (!receiver->second.listed) {
            continue;
        }
        if (name && receiver->second.owner == ownPid_ && !ownInterest_.empty() &&
            ownSocketIgnores(directory, receiver->first, *name)) {
            continue;
        }
        if (sequenceOffset) {
            setSequence(datagram, *sequenceOffset, receiver->second.nextSequence++);
        }
        sendTo(folder, receiver, datagram, sequenceOffset.has_value(), succeeded, errorText);
    }
    return succeeded;
}

} // namespace

bool broadcast(const std::string& directory, std::string_view name, NumberedDatagram datagram,
               std::string* errorText) {
    return Broadcaster::shared().post(directory, name, datagram.bytes, datagram.sequenceOffset,
                                      errorText);
}

bool broadcast(const std::string& directory, std::span<const std::uint8_t> datagram,
               std::string* errorText) {
    std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
    return Broadcaster::shared().post(directory, std::nullopt, bytes, std::nullopt, errorText);
}

void addOwnInterest(const std::string& socketPath, const std::string& name) {
    Broadcaster::shared().addOwnInterest(socketPath, name);
}

void removeOwnInterest(const std::string& socketPath, const std::string& name) {
    Broadcaster::shared().removeOwnInterest(socketPath, name);
}

void forgetOwnSocket(const std::string& socketPath) {
    Broadcaster::shared().forgetOwnSocket(socketPath);
}

} // namespace tavrel::notify
