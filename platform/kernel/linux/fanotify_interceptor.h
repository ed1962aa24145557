// Interception of file opens and executions for the vnode scope, by fanotify permission events
// (FAN_CLASS_CONTENT, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM) on chosen directories, mounts or file
// systems. Each event is asked of the kernel layer's listeners (LinuxKernel::authorize) as a
// READ_DATA access, or an EXECUTE access for an execution, in the accessing process's context
// (pid, and a credential that reads the effective uid from /proc when a listener asks for it),
// on a vnode backed by the event's descriptor; the answer becomes FAN_DENY for
// KAUTH_RESULT_DENY and FAN_ALLOW otherwise.
//
// Threads: a pool of accessing threads waits on the group, each in its own epoll set that holds
// the group exclusively (EPOLLEXCLUSIVE), so that an open wakes one idle thread, the first in
// the order the sets were made (the same warm thread while opens come one at a time), which
// reads it, asks the listeners and writes the answer: no other host thread runs on the open's
// path. A thread that is busy when an event comes finds it in its set when it waits again, so
// that no event is missed while every thread works. The reading thread answers at once the
// host's own accesses (they must never wait behind others: the extension's writes through a
// reopened descriptor are such accesses), those of excluded pids, and every access while no
// listener is registered. Every other event is held until an
// accessing thread is free to ask the listeners about it, however long that takes: the
// extension's wait limit is the only way an access passes unasked. A thread keeps one held
// event for itself only while another thread still waits on the group, so that one always
// reads while the others may sleep in a listener; the rest wait in a list, taken by threads
// that come free (an idle one is woken through a counting eventfd in the sets). The pool holds
// one thread more than accessingThreads. When more than kMaxWaitingEvents wait, reading pauses
// (the kernel keeps the rest held) until a thread takes one.
//
// A read or wait error, or events of a layout this host does not know, end the reading for
// good: what was read is answered, the waiting events are allowed, and `failed` tells the host,
// which must then stop and exit so that a new host takes over (the group cannot be trusted, and
// every later open of the marked file systems would wait for it). The kernel allows whatever
// is still held when the group closes (stop, or the host's death).
//
// A guarded folder (InterceptionOptions::guard) marks the file system that holds it and every
// file system mounted at or beneath it, as /proc/self/mountinfo lists them: local ones, network
// ones only when asked, pseudo file systems never. A watcher thread waits for the mount table
// to change (POLLPRI) and marks the file systems mounted later. Accesses to paths outside a
// guarded folder other than "/" (the rest of a marked file system) are answered at once by the
// accessing thread, never asked.
// Not for: choosing what to mark (the host's options), or tests without root (injectAccess).
#pragma once

#include "platform/kernel/linux/linux_kernel.h"
#include "platform/kernel/linux/mount_table.h"
#include "platform/posix/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::kernel::host {

class FdVnode;

enum class MarkKind { Directory, Mount, FileSystem };

struct Mark {
    MarkKind kind = MarkKind::Directory;
    std::string path; // a Directory mark covers the files directly in it
};

// What a guarded folder covers; see above.
struct Guard {
    std::string folder;
    bool networkVolumes = false; // network file systems beneath it are marked too
    // File-system types counted as network ones besides those the system knows; for tests.
    std::vector<std::string> networkTypes;
};

struct InterceptionOptions {
    std::vector<Mark> marks;
    std::optional<Guard> guard;
    std::size_t accessingThreads = 16;
    std::vector<Pid> excludedPids; // answered at once, never asked (besides the host itself)
    // Called once, on the reading thread, with the error that ended the reading for good.
    std::function<void(int error)> failed;
    // For tests of that failure: every read after this many fails with EIO.
    std::optional<std::size_t> failReadingAfter;
};

class FanotifyInterceptor {
  public:
    FanotifyInterceptor(LinuxKernel& kernel, InterceptionOptions options);
    ~FanotifyInterceptor();
    FanotifyInterceptor(const FanotifyInterceptor&) = delete;
    FanotifyInterceptor& operator=(const FanotifyInterceptor&) = delete;

    // 0 once every mark is in place and the threads run; otherwise the error (EPERM without
    // the privilege, ENOSYS or EINVAL where the kernel lacks permission events) and nothing runs.
    int start();
    // Stops reading, lets the accessing threads finish what they hold, and closes the group.
    void stop();
    // Marks the network file systems beneath the guarded folder, or takes their marks away;
    // any thread. Without a guard it does nothing.
    void setNetworkVolumes(bool marked);

  private:
    // Beyond these, reading pauses: each waiting event holds a descriptor.
    static constexpr std::size_t kMaxWaitingEvents = 512;
    static constexpr std::size_t kReadSize = 16 * 1024;
    // Room enough for any event of this group: a read that leaves less may have left some.
    static constexpr std::size_t kLargestEvent = 4096;
    // The "all accessing threads busy" line is logged at most once in this time.
    static constexpr std::chrono::seconds kBusyLogInterval{10};
    // How long a thread keeps the daemon units it asked about while it waits for the next
    // access, before it gives them back to their session threads.
    static constexpr std::chrono::milliseconds kIdleClaimWait{10};

    struct Event {
        int fd;
        Pid pid;
        std::uint64_t mask;
    };
    enum class Verdict { Allow, Deny };

    // The eventfds and one set per accessing thread; 0 or the error.
    int prepareWaitSets(std::size_t threads);
    void threadLoop(int waitSet);
    // What a thread does next (mutex_ held): an event from the list, wait on the set, or end.
    enum class Next { Access, Watch, End };
    Next next(std::optional<Event>& event);
    // Waits on the set and reads what the group holds; the thread's own event, if it keeps one.
    std::optional<Event> watch(int waitSet);
    std::optional<Event> readGroup();
    // Whether the reader answered the event itself (and closed its descriptor).
    bool answeredAtOnce(const Event& event);
    void failReading(int error, std::span<const std::byte> unread);
    void answer(int fd, Verdict verdict);
    void access(const Event& event);
    void logBusy(std::size_t held);
    struct KnownMount {
        std::uint64_t id;
        std::string mountPoint;
        VolumeKind kind;
        bool marked;
    };
    // Reads the mount table again and marks the guarded file systems mounted since.
    void markNewMounts();
    // Marks or unmarks one mount's file system as the guard asks; under mountsMutex_.
    void applyGuard(KnownMount& mount);
    void watchMounts();
    // Whether an event's file lies outside the guarded folder, so that nobody is asked.
    bool outsideGuard(const FdVnode& vnode) const;

    LinuxKernel& kernel_;
    const InterceptionOptions options_;
    const Pid self_;
    UniqueFd group_;
    UniqueFd wake_; // stop: stays readable, so that every thread and the watcher see it
    UniqueFd work_; // counting eventfd: one count per event put on the list
    // One epoll set per accessing thread: the group (edge-triggered) and work_, both exclusive,
    // and wake_; made before the threads run, closed after they end.
    std::vector<UniqueFd> waitSets_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> reads_{0};
    std::string guardFolder_; // canonical; empty without a guard; set before the threads run
    UniqueFd mountTable_;     // /proc/self/mountinfo, with a guard
    std::thread mountWatcher_;
    std::mutex mountsMutex_;         // guards the fields below; taken alone
    std::vector<KnownMount> mounts_; // the mount table as last read
    bool networkVolumes_ = false;
    bool guarding_ = false; // the group holds the guard's marks

    std::mutex mutex_;             // guards the fields below
    std::condition_variable room_; // the list has room again, reading ended, or stopping
    std::deque<Event> waiting_;    // held events no thread has taken yet, oldest first
    std::size_t watching_ = 0;     // threads waiting on the set
    bool readingEnded_ = false;    // after a failure: nobody reads the group again
    bool stopping_ = false;
    std::chrono::steady_clock::time_point lastBusyLog_{};
    std::size_t heldSinceBusyLog_ = 0;
};

} // namespace tavrel::kernel::host
