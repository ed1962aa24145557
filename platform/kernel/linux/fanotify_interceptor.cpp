#include "platform/kernel/linux/fanotify_interceptor.h"

#include "platform/kernel/linux/fd_vnode.h"
#include "platform/kernel/linux/mount_table.h"
#include "platform/kernel/linux/proc_info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

constexpr std::uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

// What woke a thread waiting on the set (epoll data).
enum WaitTag : std::uint32_t { kGroupReadable, kStopping, kEventListed };

unsigned int markFlags(MarkKind kind) {
    switch (kind) {
    case MarkKind::Mount:
        return FAN_MARK_ADD | FAN_MARK_MOUNT;
    case MarkKind::FileSystem:
        return FAN_MARK_ADD | FAN_MARK_FILESYSTEM;
    case MarkKind::Directory:
        break;
    }
    return FAN_MARK_ADD | FAN_MARK_ONLYDIR;
}

} // namespace

FanotifyInterceptor::FanotifyInterceptor(LinuxKernel& kernel, InterceptionOptions options)
    : kernel_(kernel), options_(std::move(options)), self_(static_cast<Pid>(::getpid())),
      networkVolumes_(options_.guard && options_.guard->networkVolumes) {}

FanotifyInterceptor::~FanotifyInterceptor() {
    stop();
}

int FanotifyInterceptor::start() {
    group_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group_) {
        return errno;
    }
    for (const Mark& mark : options_.marks) {
        std::uint64_t mask = kPermissionEvents;
        if (mark.kind == MarkKind::Directory) {
            mask |= FAN_EVENT_ON_CHILD;
        }
        if (::fanotify_mark(group_.get(), markFlags(mark.kind), mask, AT_FDCWD,
                            mark.path.c_str()) != 0) {
            const int error = errno;
            kernel_.log("kvq host: cannot mark " + mark.path + ": " + std::strerror(error) + "\n");
            group_.reset();
            return error;
        }
    }
    if (options_.guard) {
        std::error_code failure;
        guardFolder_ = std::filesystem::canonical(options_.guard->folder, failure).string();
        if (failure) {
            kernel_.log("kvq host: cannot guard " + options_.guard->folder + ": " +
                        failure.message() + "\n");
            group_.reset();
            return failure.value();
        }
        mountTable_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!mountTable_ ||
            ::fanotify_mark(group_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kPermissionEvents,
                            AT_FDCWD, guardFolder_.c_str()) != 0) {
            const int error = errno;
            kernel_.log("kvq host: cannot guard " + guardFolder_ + ": " + std::strerror(error) +
                        "\n");
            group_.reset();
            return error;
        }
        markNewMounts();
    }
    // One more than may sleep in a listener at once, so that one is always left to read.
    const std::size_t threads = std::max<std::size_t>(options_.accessingThreads, 1) + 1;
    if (const int error = prepareWaitSets(threads); error != 0) {
        std::lock_guard lock(mountsMutex_);
        guarding_ = false;
        waitSets_.clear();
        group_.reset();
        return error;
    }
    try {
        for (const UniqueFd& waitSet : waitSets_) {
            threads_.emplace_back([this, fd = waitSet.get()] { threadLoop(fd); });
        }
        if (mountTable_) {
            mountWatcher_ = std::thread([this] { watchMounts(); });
        }
    } catch (const std::system_error& failure) {
        stop();
        return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
    }
    return 0;
}

int FanotifyInterceptor::prepareWaitSets(std::size_t threads) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    work_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (!wake_ || !work_) {
        return errno;
    }
    // The group and work_ are exclusive in every set: the kernel wakes one set that a thread
    // waits on, the first made, and only marks the others ready when no thread waits. Stopping
    // wakes them all.
    const std::pair<int, epoll_event> members[] = {
        {group_.get(), {EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, {.u32 = kGroupReadable}}},
        {wake_.get(), {EPOLLIN, {.u32 = kStopping}}},
        {work_.get(), {EPOLLIN | EPOLLEXCLUSIVE, {.u32 = kEventListed}}},
    };
    for (std::size_t i = 0; i < threads; ++i) {
        UniqueFd waitSet(::epoll_create1(EPOLL_CLOEXEC));
        if (!waitSet) {
            return errno;
        }
        for (auto [fd, wanted] : members) {
            if (::epoll_ctl(waitSet.get(), EPOLL_CTL_ADD, fd, &wanted) != 0) {
                return errno;
            }
        }
        waitSets_.push_back(std::move(waitSet));
    }
    return 0;
}

void FanotifyInterceptor::stop() {
    if (!group_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Stays readable (level-triggered, and not exclusive, in every set): every thread sees it.
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // An eventfd written once cannot be full; a reader waiting for room sees stopping_.
    }
    room_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    waitSets_.clear();
    if (mountWatcher_.joinable()) {
        mountWatcher_.join();
    }
    {
        std::lock_guard lock(mountsMutex_);
        guarding_ = false;
    }
    group_.reset(); // the kernel allows whatever was still queued
}

void FanotifyInterceptor::answer(int fd, Verdict verdict) {
    const fanotify_response response{
        fd, static_cast<std::uint32_t>(verdict == Verdict::Allow ? FAN_ALLOW : FAN_DENY)};
    if (::write(group_.get(), &response, sizeof response) !=
        static_cast<ssize_t>(sizeof response)) {
        kernel_.log("kvq host: cannot answer an access: " + std::string(std::strerror(errno)) +
                    "\n");
    }
}

void FanotifyInterceptor::threadLoop(int waitSet) {
    for (;;) {
        std::optional<Event> event;
        Next step;
        {
            std::lock_guard lock(mutex_);
            step = next(event);
        }
        if (step == Next::End) {
            kernel_.releaseAwaitedUnits();
            return;
        }
        if (step == Next::Watch) {
            event = watch(waitSet);
        }
        if (event) {
            access(*event);
        }
    }
}

FanotifyInterceptor::Next FanotifyInterceptor::next(std::optional<Event>& event) {
    // A listed event is taken only while another thread waits on the group, so that one always
    // reads; when stopping, or once nobody reads any more, every listed one is drained (each is
    // held).
    if (!waiting_.empty() && (watching_ > 0 || stopping_ || readingEnded_)) {
        event = waiting_.front();
        waiting_.pop_front();
        if (waiting_.size() + 1 == kMaxWaitingEvents) {
            room_.notify_all();
        }
        return Next::Access;
    }
    return stopping_ ? Next::End : Next::Watch;
}

std::optional<FanotifyInterceptor::Event> FanotifyInterceptor::watch(int waitSet) {
    {
        std::lock_guard lock(mutex_);
        watching_ += 1;
    }
    std::array<epoll_event, 3> ready{};
    int count = 0;
    if (kernel_.holdsAwaitedUnits()) {
        // The units this thread asked about go back to their session threads once it has
        // waited kIdleClaimWait for the next access in vain: opens that come one after another
        // (the first thread's set is woken first) ask the same unit without giving it back, and
        // nothing the daemons send waits longer than that for this thread.
        count = ::epoll_wait(waitSet, ready.data(), ready.size(),
                             static_cast<int>(kIdleClaimWait.count()));
        if (count == 0) {
            kernel_.releaseAwaitedUnits();
        }
    }
    if (count == 0) {
        count = ::epoll_wait(waitSet, ready.data(), ready.size(), -1);
    }
    const int error = errno;
    {
        std::lock_guard lock(mutex_);
        watching_ -= 1;
    }
    if (count < 0) {
        if (error != EINTR) {
            failReading(error, {});
        }
        return std::nullopt;
    }
    bool readable = false;
    for (int i = 0; i < count; ++i) {
        switch (ready[static_cast<std::size_t>(i)].data.u32) {
        case kStopping:
            return std::nullopt; // next() ends the thread, or drains the list first
        case kEventListed: {
            // One count taken; next() takes the listed event, if one is still there.
            std::uint64_t one = 0;
            static_cast<void>(::read(work_.get(), &one, sizeof one));
            break;
        }
        case kGroupReadable:
            readable = true;
            break;
        }
    }
    return readable ? readGroup() : std::nullopt;
}

std::optional<FanotifyInterceptor::Event> FanotifyInterceptor::readGroup() {
    alignas(fanotify_event_metadata) std::byte buffer[kReadSize];
    std::optional<Event> own;
    std::size_t listed = 0;
    std::size_t heldForLater = 0; // listed while no other thread waited on the group
    // The group is in the set edge-triggered: it tells again only when a new event comes, so
    // the reader reads until the group is empty.
    for (bool more = true; more;) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [this] {
                return stopping_ || readingEnded_ || waiting_.size() < kMaxWaitingEvents;
            });
            if (stopping_ || readingEnded_) {
                break;
            }
        }
        ssize_t got = -1;
        if (options_.failReadingAfter && reads_ >= *options_.failReadingAfter) {
            errno = EIO;
        } else {
            got = ::read(group_.get(), buffer, sizeof buffer);
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                failReading(errno, {});
            }
            break;
        }
        reads_ += 1;
        more = sizeof buffer - static_cast<std::size_t>(got) < kLargestEvent;
        auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = got;
        for (; FAN_EVENT_OK(metadata, left); metadata = FAN_EVENT_NEXT(metadata, left)) {
            if (metadata->vers != FANOTIFY_METADATA_VERSION) {
                const auto* at = reinterpret_cast<const std::byte*>(metadata);
                failReading(EPROTO, std::span(at, static_cast<std::size_t>(left)));
                more = false;
                break;
            }
            if (metadata->fd < 0) {
                continue; // queue overflow: no descriptor, nothing to answer
            }
            const Event event{metadata->fd, static_cast<Pid>(metadata->pid), metadata->mask};
            if (answeredAtOnce(event)) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (!own && watching_ > 0) {
                own = event; // asked by this thread: the open wakes nobody else
                continue;
            }
            waiting_.push_back(event);
            listed += 1;
            heldForLater += watching_ == 0 ? 1 : 0;
        }
    }
    // One write per listed event: an exclusive write wakes one idle thread, however many it
    // counts.
    const std::uint64_t one = 1;
    for (std::size_t i = 0; i < listed; ++i) {
        static_cast<void>(::write(work_.get(), &one, sizeof one));
    }
    if (heldForLater > 0) {
        logBusy(heldForLater);
    }
    return own;
}

void FanotifyInterceptor::logBusy(std::size_t held) {
    std::unique_lock lock(mutex_);
    heldSinceBusyLog_ += held;
    const auto now = std::chrono::steady_clock::now();
    if (lastBusyLog_ != std::chrono::steady_clock::time_point{} &&
        now - lastBusyLog_ < kBusyLogInterval) {
        return;
    }
    const std::size_t count = heldSinceBusyLog_;
    heldSinceBusyLog_ = 0;
    lastBusyLog_ = now;
    lock.unlock();
    kernel_.log("kvq host: all accessing threads busy, " + std::to_string(count) +
                " access(es) held until one is free\n");
}

void FanotifyInterceptor::failReading(int error, std::span<const std::byte> unread) {
    kernel_.log(error == EPROTO ? std::string("kvq host: fanotify metadata version mismatch\n")
                                : "kvq host: reading events failed: " +
                                      std::string(std::strerror(error)) + "\n");
    // Events of an unknown layout are still answered where their descriptor can be found, so
    // that nothing read here stays held until the group closes.
    while (unread.size() >= sizeof(fanotify_event_metadata)) {
        fanotify_event_metadata metadata;
        std::memcpy(&metadata, unread.data(), sizeof metadata);
        if (metadata.event_len < sizeof metadata || metadata.event_len > unread.size()) {
            break;
        }
        if (metadata.fd >= 0) {
            answer(metadata.fd, Verdict::Allow);
            ::close(metadata.fd);
        }
        unread = unread.subspan(metadata.event_len);
    }
    std::deque<Event> waiting;
    {
        std::lock_guard lock(mutex_);
        if (readingEnded_) {
            return; // told once
        }
        readingEnded_ = true;
        waiting.swap(waiting_);
    }
    // Nobody is woken for the group again (the sets live until the threads have ended).
    for (const UniqueFd& waitSet : waitSets_) {
        ::epoll_ctl(waitSet.get(), EPOLL_CTL_DEL, group_.get(), nullptr);
    }
    room_.notify_all();
    for (const Event& event : waiting) {
        answer(event.fd, Verdict::Allow);
        ::close(event.fd);
    }
    if (options_.failed) {
        options_.failed(error);
    }
}

bool FanotifyInterceptor::answeredAtOnce(const Event& event) {
    const bool permission = (event.mask & kPermissionEvents) != 0;
    // Without a listener the access would be deferred anyway; it need not wait for a thread.
    const bool excluded = event.pid == self_ || !kernel_.listening() ||
                          std::find(options_.excludedPids.begin(), options_.excludedPids.end(),
                                    event.pid) != options_.excludedPids.end();
    if (permission && !excluded) {
        return false;
    }
    UniqueFd owned(event.fd);
    if (permission) {
        answer(event.fd, Verdict::Allow);
    }
    return true;
}

void FanotifyInterceptor::access(const Event& event) {
    auto vnode = std::make_shared<FdVnode>(UniqueFd(event.fd));
    if (outsideGuard(*vnode)) {
        answer(vnode->descriptor(), Verdict::Allow);
        return;
    }
    const std::uint32_t action =
        (event.mask & FAN_OPEN_EXEC_PERM) != 0 ? KAUTH_VNODE_EXECUTE : KAUTH_VNODE_READ_DATA;
    // The opener's uid is read from /proc only by a listener that asks for it.
    const Credential credential = Credential::ofProcess(event.pid, processEffectiveUid);
    const int result = kernel_.authorize(credential, action, Context{event.pid, credential}, vnode,
                                         LinuxKernel::UnitRelease::ByCaller);
    // Kept until this thread sleeps: an access it takes at once asks the same unit again
    // without a system call to give it back and claim it anew. Settled before the answer, which
    // may hand the processor to the opener (whose next access another thread may take).
    kernel_.settleAwaitedUnits();
    answer(vnode->descriptor(), result == KAUTH_RESULT_DENY ? Verdict::Deny : Verdict::Allow);
}

bool FanotifyInterceptor::outsideGuard(const FdVnode& vnode) const {
    if (guardFolder_.empty() || guardFolder_ == "/") {
        return false;
    }
    std::array<char, 4096> buffer{};
    std::size_t length = 0;
    if (vnode.path(buffer, length) != 0) {
        return false; // asked: a file whose path is unknown may be the folder's
    }
    return !isWithinFolder(std::string_view(buffer.data(), length), guardFolder_);
}

void FanotifyInterceptor::markNewMounts() {
    std::string text;
    std::array<char, 16 * 1024> chunk;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(mountTable_.get(), chunk.data(), chunk.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            kernel_.log("kvq host: cannot read the mount table: " +
                        std::string(std::strerror(errno)) + "\n");
            return;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    const std::vector<MountEntry> table = parseMountInfo(text);
    std::lock_guard lock(mountsMutex_);
    guarding_ = true;
    // Unmounted ones go: their marks went with them.
    std::erase_if(mounts_, [&table](const KnownMount& known) {
        return std::none_of(table.begin(), table.end(),
                            [&known](const MountEntry& entry) { return entry.id == known.id; });
    });
    const std::vector<std::string>& networkTypes = options_.guard->networkTypes;
    for (const MountEntry& entry : table) {
        // The guarded folder's own file system stays marked whatever its kind.
        if (!isWithinFolder(entry.mountPoint, guardFolder_) || entry.mountPoint == guardFolder_ ||
            std::any_of(mounts_.begin(), mounts_.end(),
                        [&entry](const KnownMount& known) { return known.id == entry.id; })) {
            continue;
        }
        const bool network =
            std::find(networkTypes.begin(), networkTypes.end(), entry.type) != networkTypes.end();
        KnownMount mount{entry.id, entry.mountPoint,
                         network ? VolumeKind::Network : classifyFileSystem(entry.type), false};
        applyGuard(mount);
        mounts_.push_back(std::move(mount));
    }
}

void FanotifyInterceptor::applyGuard(KnownMount& mount) {
    const bool wanted =
        mount.kind == VolumeKind::Local || (mount.kind == VolumeKind::Network && networkVolumes_);
    if (wanted == mount.marked) {
        return;
    }
    const unsigned int flags = (wanted ? FAN_MARK_ADD : FAN_MARK_REMOVE) | FAN_MARK_FILESYSTEM;
    if (::fanotify_mark(group_.get(), flags, kPermissionEvents, AT_FDCWD,
                        mount.mountPoint.c_str()) == 0) {
        mount.marked = wanted;
    } else if (errno != ENOENT) { // ENOENT: unmounted again meanwhile
        kernel_.log("kvq host: cannot " + std::string(wanted ? "mark " : "unmark ") +
                    mount.mountPoint + ": " + std::strerror(errno) + "\n");
    }
}

void FanotifyInterceptor::setNetworkVolumes(bool marked) {
    std::lock_guard lock(mountsMutex_);
    networkVolumes_ = marked;
    if (!guarding_) {
        return;
    }
    for (KnownMount& mount : mounts_) {
        if (mount.kind == VolumeKind::Network) {
            applyGuard(mount);
        }
    }
}

void FanotifyInterceptor::watchMounts() {
    for (;;) {
        // The mount table reports a change as POLLPRI (with POLLERR), once per change.
        pollfd fds[2] = {{mountTable_.get(), POLLPRI, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            kernel_.log("kvq host: cannot watch the mount table: " +
                        std::string(std::strerror(errno)) + "\n");
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLPRI | POLLERR)) != 0) {
            markNewMounts();
        }
    }
}

} // namespace tavrel::kernel::host
