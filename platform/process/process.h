// Child processes: launch a program with an explicit descriptor map, every other descriptor
// closed, an identity of our choosing, a lower priority and exactly the environment given; then
// learn, on a run loop, how it ended (an exit status or the signal that killed it).
//
// For: the scan server's workers (TavrelAVAgent) and the programs the scheduler starts
// (Kinbolt). Not for: shell commands (there is no shell: the path is executed as given) nor
// waiting for children anyone else reaps.
//
// The child between fork and exec makes only async-signal-safe calls (dup2, fcntl, close_range,
// sigaction, setsid, setgroups, setgid, setuid, setpriority, execve, write): the user's groups are
// looked up before the fork (lookupIdentity), since a lookup in the child of a threaded parent can
// deadlock on a lock another thread held at the fork. Each step is checked; a failed one writes
// "CHILD_REQUIRES(<condition>) failed @ <file>:<line>" to descriptor 2 and exits with status 1,
// a failed exec "execve() failed - <reason>" and status 1.
//
// Reaping goes through a pidfd: nothing here touches SIGCHLD's disposition, so the end of every
// child, also one killed by a signal, can be read. A child must be waited for (watchExit,
// waitForExit or pollExit); a ChildProcess dropped before its end leaves the child to whoever
// reaps it later.
//
// Threads: launch may be called from any thread. A ChildProcess belongs to one thread; watchExit
// delivers on the run loop it is given.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::process {

// The user, group and supplementary groups a child runs as.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The identity of a user with the given primary group, its supplementary groups those of the
// user's account (getgrouplist) with gid first. nullopt with *error when the user has no account.
// Call before launch, in the parent.
std::optional<Identity> lookupIdentity(uid_t uid, gid_t gid, std::string* error = nullptr);

// One descriptor of the parent given to the child under a number of its choosing.
struct DescriptorMapping {
    int source = -1; // the parent's descriptor (borrowed)
    int target = -1; // its number in the child
};

struct LaunchOptions {
    std::string path;                     // the program, executed as given
    std::vector<std::string> arguments;   // argv, argument 0 included
    std::vector<std::string> environment; // "NAME=value" entries; nothing else is passed
    // Descriptors 0 to 2 are inherited unless a mapping targets them; every descriptor from 3 up
    // that no mapping targets is closed.
    std::vector<DescriptorMapping> descriptors;
    // Drop to this identity (setgroups, setgid, setuid) and prove that root cannot be regained.
    // nullopt: keep the parent's identity.
    std::optional<Identity> identity;
    int niceIncrement = 0;
    // A session of its own (setsid): no controlling terminal, and no signal sent to the parent's
    // process group or session reaches it, so that it outlives its parent's end.
    bool newSession = false;
};

// How a child ended.
struct ExitStatus {
    bool signaled = false;
    int code = 0;   // exit status when !signaled
    int signal = 0; // the killing signal when signaled

    bool exitedWith(int status) const { return !signaled && code == status; }
};

// Move-only handle of one child. Dropping it stops a watch; the child itself runs on.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, UniqueFd pidfd);
    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    ~ChildProcess();

    pid_t pid() const;
    explicit operator bool() const { return state_ != nullptr; }
    // Reaps the child when it has ended; nullopt while it runs (or when already reaped).
    std::optional<ExitStatus> pollExit();
    // Waits up to `timeout` for the end; nullopt when it still runs then.
    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout);
    // Sends a signal while the child is not reaped; false otherwise.
    bool signal(int signalNumber);

    // Calls `ended` once on `loop` (the calling thread's) when the child ends, with its reaped
    // status; a later watch replaces an earlier one. The watch ends with this handle.
    void watchExit(RunLoop& loop, std::function<void(ExitStatus)> ended);
    // Stops a watch without reaping.
    void stopWatching();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Hands a child whose end nobody waits for any more to `loop` (the calling thread's), which
// reaps it when it ends, so that no zombie is left behind. Nothing when it has ended already.
void reapWhenEnded(ChildProcess child, RunLoop& loop);

// Starts the program; an empty ChildProcess with *error when the process could not be created
// (a failure inside the child shows as its exit status 1 instead).
ChildProcess launch(const LaunchOptions& options, std::string* error = nullptr);

} // namespace tavrel::process
