// Interception of file opens and executions for the vnode scope, by fanotify permission events
// (FAN_CLASS_CONTENT, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM) on chosen directories, mounts or file
// systems. Each event is asked of the kernel layer's listeners (LinuxKernel::authorize) as a
// READ_DATA access, or an EXECUTE access for an execution, in the accessing process's context
// (pid, effective uid from /proc), on a vnode backed by the event's descriptor; the answer
// becomes FAN_DENY for KAUTH_RESULT_DENY and FAN_ALLOW otherwise.
//
// Threads: a pool of accessing threads takes turns reading the group (leader/follower): the
// reader answers at once the host's own accesses, those of excluded pids, every access while no
// listener is registered, and every access when all other accessing threads are busy (that last
// one logged); any other event it keeps for itself, handing the reading to an idle thread, so
// that an open wakes no thread besides the one that reads it. Events read together beyond the
// first go to other idle threads. The pool holds one thread more than accessingThreads, so that
// one always reads while accessingThreads may sleep in a listener. The kernel allows whatever
// is still held when the group closes (stop, or the host's death). Not for: choosing what to
// mark (the host's options), or tests without root (injectAccess).
#pragma once

#include "platform/kernel/linux/linux_kernel.h"
#include "platform/posix/unique_fd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::kernel::host {

enum class MarkKind { Directory, Mount, FileSystem };

struct Mark {
    MarkKind kind = MarkKind::Directory;
    std::string path; // a Directory mark covers the files directly in it
};

struct InterceptionOptions {
    std::vector<Mark> marks;
    std::size_t accessingThreads = 16;
    std::vector<Pid> excludedPids; // answered at once, never asked (besides the host itself)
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

  private:
    struct Event {
        int fd;
        Pid pid;
        std::uint64_t mask;
    };

    void threadLoop();
    std::optional<Event> lead();
    bool claim(const Event& event, bool own);
    void answer(int fd, bool allow);
    void access(const Event& event);

    LinuxKernel& kernel_;
    const InterceptionOptions options_;
    const Pid self_;
    UniqueFd group_;
    UniqueFd wake_;
    std::vector<std::thread> threads_;

    std::mutex mutex_; // guards the fields below
    std::condition_variable ready_;
    std::deque<Event> pending_; // read together with another event, each promised an idle thread
    std::size_t idle_ = 0;      // threads waiting on ready_
    bool leading_ = false;      // a thread reads the group, or has stopped reading for good
    bool stopping_ = false;
};

} // namespace tavrel::kernel::host
