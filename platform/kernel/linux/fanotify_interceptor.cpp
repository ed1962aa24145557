#include "platform/kernel/linux/fanotify_interceptor.h"

#include "platform/kernel/linux/fd_vnode.h"
#include "platform/kernel/linux/proc_info.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

constexpr std::uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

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
    : kernel_(kernel), options_(std::move(options)), self_(static_cast<Pid>(::getpid())) {}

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
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
        const int error = errno;
        group_.reset();
        return error;
    }
    // One more than may sleep in a listener at once, so that one is always left to read.
    const std::size_t threads = std::max<std::size_t>(options_.accessingThreads, 1) + 1;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { threadLoop(); });
    }
    return 0;
}

void FanotifyInterceptor::stop() {
    if (threads_.empty()) {
        return;
    }
    // Stays readable, so that whichever thread reads next stops reading too.
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    group_.reset(); // the kernel allows whatever was still queued
}

void FanotifyInterceptor::answer(int fd, bool allow) {
    const fanotify_response response{fd, static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
    if (::write(group_.get(), &response, sizeof response) !=
        static_cast<ssize_t>(sizeof response)) {
        kernel_.log("kvq host: cannot answer an access: " + std::string(std::strerror(errno)) +
                    "\n");
    }
}

void FanotifyInterceptor::threadLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ += 1;
        ready_.wait(lock, [this] { return stopping_ || !pending_.empty() || !leading_; });
        idle_ -= 1;
        std::optional<Event> event;
        if (!pending_.empty()) { // drained even when stopping: each was promised a thread
            event = pending_.front();
            pending_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            leading_ = true;
            lock.unlock();
            event = lead();
            lock.lock();
            if (!event) {
                return; // leading_ stays set: nobody reads after a stop or a failed read
            }
        }
        lock.unlock();
        access(*event);
        lock.lock();
    }
}

std::optional<FanotifyInterceptor::Event> FanotifyInterceptor::lead() {
    alignas(fanotify_event_metadata) std::byte buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{group_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            kernel_.log("kvq host: poll failed: " + std::string(std::strerror(errno)) + "\n");
            return std::nullopt;
        }
        if (fds[1].revents != 0) {
            return std::nullopt;
        }
        const ssize_t got = ::read(group_.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            kernel_.log("kvq host: reading events failed: " + std::string(std::strerror(errno)) +
                        "\n");
            return std::nullopt;
        }
        std::optional<Event> own;
        bool passed = false;
        auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer);
        ssize_t left = got;
        for (; FAN_EVENT_OK(metadata, left); metadata = FAN_EVENT_NEXT(metadata, left)) {
            if (metadata->vers != FANOTIFY_METADATA_VERSION) {
                kernel_.log("kvq host: fanotify metadata version mismatch\n");
                if (own) {
                    answer(own->fd, true);
                    UniqueFd closing(own->fd);
                }
                if (passed) {
                    ready_.notify_all();
                }
                return std::nullopt;
            }
            if (metadata->fd < 0) {
                continue; // queue overflow: no descriptor, nothing to answer
            }
            const Event event{metadata->fd, static_cast<Pid>(metadata->pid), metadata->mask};
            if (claim(event, !own)) {
                if (own) {
                    passed = true;
                } else {
                    own = event;
                }
            }
        }
        if (own) {
            {
                std::lock_guard lock(mutex_);
                leading_ = false;
            }
            if (passed) {
                ready_.notify_all();
            } else {
                ready_.notify_one();
            }
            return own;
        }
    }
}

// True when the event needs a thread and got one: this one (own), else an idle one by
// pending_. Otherwise the event is answered at once.
bool FanotifyInterceptor::claim(const Event& event, bool own) {
    UniqueFd owned(event.fd);
    if ((event.mask & kPermissionEvents) == 0) {
        return false;
    }
    // Without a listener the access would be deferred anyway; it need not wait for a thread.
    const bool excluded = event.pid == self_ || !kernel_.listening() ||
                          std::find(options_.excludedPids.begin(), options_.excludedPids.end(),
                                    event.pid) != options_.excludedPids.end();
    if (!excluded) {
        std::unique_lock lock(mutex_);
        // Every pending event holds an idle thread, and one more must be left to read.
        const std::size_t needed = pending_.size() + (own ? 1 : 2);
        if (idle_ >= needed) {
            if (!own) {
                pending_.push_back(event);
            }
            owned.release();
            return true;
        }
        lock.unlock();
        kernel_.log("kvq host: all accessing threads busy, allowing pid " +
                    std::to_string(event.pid) + "\n");
    }
    answer(event.fd, true);
    return false;
}

void FanotifyInterceptor::access(const Event& event) {
    auto vnode = std::make_shared<FdVnode>(UniqueFd(event.fd));
    const std::optional<Uid> uid = processEffectiveUid(event.pid);
    if (!uid) {
        answer(event.fd, true); // nobody waits for the answer any more
        return;
    }
    const std::uint32_t action =
        (event.mask & FAN_OPEN_EXEC_PERM) != 0 ? KAUTH_VNODE_EXECUTE : KAUTH_VNODE_READ_DATA;
    const Credential credential{*uid};
    const int result = kernel_.authorize(credential, action, Context{event.pid, credential}, vnode);
    answer(vnode->descriptor(), result != KAUTH_RESULT_DENY);
}

} // namespace tavrel::kernel::host
