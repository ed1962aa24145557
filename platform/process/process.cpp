/*
 * Starts programs with fork and execve and follows them to their end through pidfds. launch()
 * checks the options and builds a ChildPlan while allocation is still allowed; runChild() carries
 * it out in the child, where a failed required step prints a line on standard error and exits with
 * 1, so the parent learns of it as an exit status and not from launch(). A ChildProcess shares its
 * State with the exit watch, and after a successful launch State::poll() does the reaping: the
 * first caller to see the end gets the status, later ones get nothing.
 */
#include "platform/process/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tavrel::process {

namespace {

// Between fork and exec: only async-signal-safe calls from here to execve.
void writeAll(const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Fills the buffer from the end, as snprintf() is not async-signal-safe: 907 is stored as 7, then
// 0, then 9 in front. The magnitude is taken in unsigned arithmetic, so the smallest int does not
// overflow, and do-while gives 0 its one digit.
void writeNumber(int number) {
    char digits[16];
    int at = static_cast<int>(sizeof(digits)) - 1;
    digits[at] = '\0';
    unsigned value =
        number < 0 ? 0U - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 1);
    if (number < 0) {
        digits[--at] = '-';
    }
    writeAll(digits + at);
}

// Ends with _exit(), which skips the exit handlers and stdio buffers copied from the parent; they
// must not take effect a second time.
[[noreturn]] void childRequirementFailed(const char* condition, const char* file, int line) {
    writeAll("CHILD_REQUIRES(");
    writeAll(condition);
    writeAll(") failed @ ");
    writeAll(file);
    writeAll(":");
    writeNumber(line);
    writeAll("\n");
    ::_exit(1);
}

#define CHILD_REQUIRES(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            childRequirementFailed(#condition, __FILE_NAME__, __LINE__);                           \
        }                                                                                          \
    } while (false)

int closeRange(unsigned first, unsigned last) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

// Everything the child needs, built before the fork so that the child allocates nothing.
struct ChildPlan {
    // path, argv and envp point into the caller's LaunchOptions, which must stay in place until
    // the fork has copied the memory.
    const char* path = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<DescriptorMapping> descriptors;
    std::vector<int> sortedTargets;
    int firstSpare = 3; // above every target: where sources are parked before dup2
    bool switchIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int niceIncrement = 0;
    bool newSession = false;
};

[[noreturn]] void runChild(ChildPlan& plan) {
    // Signals: the parent blocked them all around the fork; handlers of the parent's loops must
    // not run here, and an ignored SIGPIPE must not reach the program.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    // execve() keeps ignored signals ignored, hence the reset. The result goes unchecked because
    // glibc refuses the numbers it reserves for itself.
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            ::sigaction(number, &defaultAction, nullptr);
        }
    }
    // Unblocked after the reset and not before, or a signal that arrived meanwhile would run a
    // handler of the parent.
    sigset_t none;
    sigemptyset(&none);
    CHILD_REQUIRES(sigprocmask(SIG_SETMASK, &none, nullptr) != -1);

    // Park every source above all targets first, so that a source numbered like another
    // mapping's target survives until it is placed.
    int parked[64];
    // launch() refuses more than 64 mappings, which keeps parked in bounds. For the mappings 4 to
    // 5 and 5 to 4, firstSpare is 6: with 6 and 7 free, 4 is parked at 6 and 5 at 7, then 6 goes
    // to 5 and 7 to 4. A direct dup2 of 4 onto 5 would have lost the old 5.
    const std::size_t count = plan.descriptors.size();
    for (std::size_t index = 0; index < count; ++index) {
        parked[index] = ::fcntl(plan.descriptors[index].source, F_DUPFD, plan.firstSpare);
        CHILD_REQUIRES(parked[index] != -1);
    }
    for (std::size_t index = 0; index < count; ++index) {
        // A parked number never equals a target, so dup2 makes a real copy, without close-on-exec,
        // even for a mapping of a number to itself.
        CHILD_REQUIRES(dup2(parked[index], plan.descriptors[index].target) != -1);
    }
    // Close every descriptor from 3 up that no mapping targets (the parked copies too).
    unsigned next = 3;
    // Walks the gaps between targets. With targets 0, 1 and 5 it skips 0 and 1, closes 3 to 4, and
    // leaves next at 6 for the last call. Descriptors 0 to 2 are not closed here, mapped or not.
    for (int target : plan.sortedTargets) {
        if (target < 3) {
            continue;
        }
        if (static_cast<unsigned>(target) > next) {
            CHILD_REQUIRES(closeRange(next, static_cast<unsigned>(target) - 1) != -1);
        }
        next = static_cast<unsigned>(target) + 1;
    }
    CHILD_REQUIRES(closeRange(next, UINT_MAX) != -1);

    if (plan.newSession) {
        CHILD_REQUIRES(setsid() != -1);
    }
    if (plan.switchIdentity) {
        const uid_t uid = plan.uid;
        const gid_t gid = plan.gid;
        // Groups, then gid, then uid: once the uid is given up, the right to change the others is
        // gone with it.
        CHILD_REQUIRES(setgroups(plan.groups.size(), plan.groups.data()) != -1);
        CHILD_REQUIRES(setgid(gid) != -1);
        CHILD_REQUIRES(setuid(uid) != -1);
        CHILD_REQUIRES(getuid() == uid);
        CHILD_REQUIRES(geteuid() == uid);
        CHILD_REQUIRES(getgid() == gid);
        CHILD_REQUIRES(getegid() == gid);
        // Root must be out of reach from here on, so these calls have to fail. An identity with
        // uid 0 or gid 0 therefore ends the child here.
        CHILD_REQUIRES(setuid(0) == -1);
        CHILD_REQUIRES(seteuid(0) == -1);
        CHILD_REQUIRES(setgid(0) == -1);
        CHILD_REQUIRES(setegid(0) == -1);
    }
    if (plan.niceIncrement != 0) {
        // -1 is also a valid niceness, so errno, cleared first, tells it from a failure. This runs
        // after the identity switch, so a negative increment needs the new user's rights.
        errno = 0;
        const int priority = ::getpriority(PRIO_PROCESS, 0);
        CHILD_REQUIRES(priority != -1 || errno == 0);
        CHILD_REQUIRES(setpriority(PRIO_PROCESS, 0, priority + plan.niceIncrement) != -1);
    }

    ::execve(plan.path, plan.argv.data(), plan.envp.data());
    const int reason = errno;
    writeAll("execve() failed - ");
    const char* text = ::strerrordesc_np(reason);
    writeAll(text != nullptr ? text : "unknown error");
    writeAll("\n");
    ::_exit(1);
}

std::optional<ExitStatus> statusFrom(const siginfo_t& info) {
    // With WNOHANG, waitid() also succeeds while the child still runs, and leaves si_pid 0.
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signaled = true;
        status.signal = info.si_status;
    }
    return status;
}

} // namespace

struct ChildProcess::State {
    pid_t pid = 0;
    UniqueFd pidfd;
    bool reaped = false;
    FdSource watch;
    std::function<void(ExitStatus)> ended;

    std::optional<ExitStatus> poll() {
        if (reaped) {
            return std::nullopt;
        }
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                     WEXITED | WNOHANG) != 0) {
            return std::nullopt;
        }
        auto status = statusFrom(info);
        if (status) {
            reaped = true;
        }
        return status;
    }
};

std::optional<Identity> lookupIdentity(uid_t uid, gid_t gid, std::string* error) {
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = 0;
    while ((result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != 0 || found == nullptr) {
        if (error != nullptr) {
            *error = "no account for user " + std::to_string(uid) +
                     (result != 0 ? std::string(": ") + std::strerror(result) : "");
        }
        return std::nullopt;
    }
    Identity identity{uid, gid, {}};
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // On -1 the call stores the number it needs in count. A user in 40 groups fails with 32, gets
    // room for 72, and the next call sets count to 40, to which the list is then cut.
    while (::getgrouplist(entry.pw_name, gid, groups.data(), &count) == -1 && count < 65536) {
        groups.resize(static_cast<std::size_t>(count) + 32);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    // The primary group first, each group once.
    identity.groups.push_back(gid);
    for (gid_t group : groups) {
        if (std::find(identity.groups.begin(), identity.groups.end(), group) ==
            identity.groups.end()) {
            identity.groups.push_back(group);
        }
    }
    return identity;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) : state_(std::make_shared<State>()) {
    state_->pid = pid;
    state_->pidfd = std::move(pidfd);
}

// Ends the watch but neither stops nor reaps the child; reapWhenEnded() takes over a child that
// nobody wants to keep.
ChildProcess::~ChildProcess() {
    if (state_) {
        state_->watch.remove();
    }
}

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : 0;
}

std::optional<ExitStatus> ChildProcess::pollExit() {
    return state_ ? state_->poll() : std::nullopt;
}

std::optional<ExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (!state_ || state_->reaped) {
        return std::nullopt;
    }
    // The steady clock keeps the timeout right when the wall clock is set. The state is polled
    // before the time check, so a timeout of 0 still looks once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = state_->poll()) {
            return status;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // A pidfd becomes readable when its process ends. The result is ignored: after a signal, a
        // timeout or the end, the loop checks again.
        pollfd watched{state_->pidfd.get(), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    }
}

bool ChildProcess::signal(int signalNumber) {
    if (!state_ || state_->reaped) {
        return false;
    }
    // Sent through the pidfd, which cannot reach another process that was later given the same
    // pid.
    return ::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), signalNumber, nullptr, 0U) == 0;
}

void ChildProcess::watchExit(RunLoop& loop, std::function<void(ExitStatus)> ended) {
    if (!state_) {
        return;
    }
    state_->ended = std::move(ended);
    // A strong pointer in the callback would let the watch keep alive the State that owns it.
    std::weak_ptr<State> weak = state_;
    state_->watch = loop.watchFd(state_->pidfd.get(), IoEvents::Readable, [weak](IoEvents) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        auto status = state->poll();
        // Nothing has ended yet, so keep watching. If another call already took the status, the
        // watch ends without calling ended.
        if (!status && !state->reaped) {
            return;
        }
        // The pidfd stays readable after the reap: the watch ends here.
        state->watch.remove();
        // Moved out first, so the callback may set a new watch or destroy the ChildProcess; the
        // local state keeps the memory until it returns.
        auto ended = std::move(state->ended);
        if (status && ended) {
            ended(*status);
        }
    });
}

void ChildProcess::stopWatching() {
    if (state_) {
        state_->watch.remove();
        state_->ended = nullptr;
    }
}

namespace {

// Children handed over to be reaped, until they end; touched only on the loops' threads.
std::mutex handedOverMutex;
// A list, because the callbacks keep iterators that must survive other insertions and erasures.
std::list<ChildProcess>& handedOverChildren() {
    static std::list<ChildProcess> children;
    return children;
}

} // namespace

void reapWhenEnded(ChildProcess child, RunLoop& loop) {
    if (!child || child.pollExit()) {
        return;
    }
    std::lock_guard lock(handedOverMutex);
    auto& children = handedOverChildren();
    children.push_back(std::move(child));
    const auto entry = std::prev(children.end());
    entry->watchExit(loop, [entry](ExitStatus) {
        // Erased from a posted task: the watch's own callback is running here.
        RunLoop::current()->post([entry] {
            std::lock_guard lock(handedOverMutex);
            handedOverChildren().erase(entry);
        });
    });
}

ChildProcess launch(const LaunchOptions& options, std::string* error) {
    auto fail = [error](std::string text) {
        if (error != nullptr) {
            *error = std::move(text);
        }
        return ChildProcess();
    };
    if (options.path.empty() || options.arguments.empty()) {
        return fail("no program or no argument 0");
    }
    if (options.descriptors.size() > 64) {
        return fail("more than 64 descriptors mapped");
    }
    ChildPlan plan;
    plan.path = options.path.c_str();
    for (const auto& argument : options.arguments) {
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    }
    plan.argv.push_back(nullptr);
    for (const auto& entry : options.environment) {
        plan.envp.push_back(const_cast<char*>(entry.c_str()));
    }
    plan.envp.push_back(nullptr);
    plan.descriptors = options.descriptors;
    for (const auto& mapping : options.descriptors) {
        if (mapping.source < 0 || mapping.target < 0) {
            return fail("a negative descriptor in the map");
        }
        plan.sortedTargets.push_back(mapping.target);
        // Targets 0, 1 and 5 give 6; without mappings it stays 3.
        plan.firstSpare = std::max(plan.firstSpare, mapping.target + 1);
    }
    // Sorted for two uses: equal targets become neighbours for the check below, and runChild()
    // closes the gaps in ascending order.
    std::sort(plan.sortedTargets.begin(), plan.sortedTargets.end());
    if (std::adjacent_find(plan.sortedTargets.begin(), plan.sortedTargets.end()) !=
        plan.sortedTargets.end()) {
        return fail("two descriptors mapped to one number");
    }
    if (options.identity) {
        plan.switchIdentity = true;
        plan.uid = options.identity->uid;
        plan.gid = options.identity->gid;
        plan.groups = options.identity->groups;
        // setgroups() replaces the whole list, so the parent's groups are dropped even when the
        // identity names none.
        if (plan.groups.empty()) {
            plan.groups.push_back(plan.gid);
        }
    }
    plan.niceIncrement = options.niceIncrement;
    plan.newSession = options.newSession;

    // No handler of the parent may run in the child between fork and the reset there.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        runChild(plan);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return fail(std::string("fork() failed: ") + std::strerror(forkError));
    }
    // Nothing reaps our children behind our back (SIGCHLD keeps its default), so the pid still
    // names this child here.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    // Without a pidfd the child could not be waited for or signalled through ChildProcess, so it
    // is killed and reaped and the launch counts as failed.
    if (!pidfd) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(std::string("pidfd_open failed: ") + std::strerror(openError));
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    return ChildProcess(pid, std::move(pidfd));
}

} // namespace tavrel::process
