/*
 * Starts helper processes for tests, watches their output and ends them. A ChildProcess owns the
 * read end of the child's output pipe and the duty to reap the child. The stopping methods all go
 * through the reaped_ flag, because a pid may be reused once it has been waited for and must not
 * be signalled again. The free functions take a bare pid, so they also serve children started by
 * other means, and leave that bookkeeping to their caller.
 */
#include "platform/testsupport/child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::testing {

// The pointer array is built before the fork, since allocating memory in the child is not
// async-signal-safe. Its pointers lead into argv, which outlives the call. execv does not search
// PATH, so argv[0] has to be a path. A failed exec is not reported here: the child exits with 127,
// and the caller sees its output close.
std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  bool killedWithCaller) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    int pipeEnds[2];
    // Close-on-exec keeps these ends out of other programs the test starts, where a stray write
    // end would hold off the end of output. The copy dup2 makes on standard output lacks the flag
    // and survives the exec.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (killedWithCaller) {
            // A caller that died before the request took effect is not there to kill us.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                _exit(127);
            }
        }
        dup2(pipeEnds[1], STDOUT_FILENO);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    // While the parent held its own write end, read would never report the end of the child's
    // output.
    close(pipeEnds[1]);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeEnds[0]));
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill();
    }
    close(output_);
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines are consumed as they are compared, so a later call cannot find one that an earlier
        // call passed over. With "a\nready\nb" buffered, waiting for "ready" drops "a", returns
        // true and leaves "b" for the next call.
        for (std::size_t end = buffered_.find('\n'); end != std::string::npos;
             end = buffered_.find('\n')) {
            const std::string got = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (got == line) {
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watch{output_, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left.count()));
        // A signal only interrupts the wait; the next turn works out the remaining time afresh, so
        // interruptions do not extend the deadline.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        // On end of output, text without a final newline stays unmatched, even if it equals the
        // wanted line.
        if (got <= 0) {
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

int ChildProcess::terminate() {
    return stop(SIGTERM);
}

std::optional<int> ChildProcess::terminateWithin(std::chrono::milliseconds timeout) {
    if (reaped_) {
        return 0;
    }
    ::kill(pid_, SIGTERM);
    // exitsWithin leaves the child unreaped, so the waitpid below finds its status at once. On a
    // timeout reaped_ stays false, which keeps the child within reach of the destructor.
    if (!exitsWithin(pid_, timeout)) {
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

void ChildProcess::kill() {
    stop(SIGKILL);
}

// Waits without a limit, so a child that ignores SIGTERM blocks terminate(); terminateWithin is
// the bounded form. A call after the child was reaped answers 0, not the earlier status.
int ChildProcess::stop(int signal) {
    if (reaped_) {
        return 0;
    }
    ::kill(pid_, signal);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

int ChildProcess::interruptThenTerminate() {
    if (reaped_) {
        return 0;
    }
    reaped_ = true;
    return interruptThenTerminateUntilEnded(pid_);
}

int interruptThenTerminateUntilEnded(pid_t pid) {
    using namespace std::chrono_literals;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    int signal = SIGINT;
    // Only the first signal is SIGINT. waitpid answers 0 while the child runs, which keeps the
    // loop going; an error such as a pid that is not a child ends it with -1.
    for (;;) {
        ::kill(pid, std::chrono::steady_clock::now() < giveUp ? signal : SIGKILL);
        signal = SIGTERM;
        // The pace of the burst, not a wait for a condition.
        std::this_thread::sleep_for(1500us);
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (ended != 0) {
            return ended > 0 ? status : -1;
        }
    }
}

bool exitsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd turns readable when the process exits, without reaping it.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Failing to open the pidfd gives the same answer as a timeout.
    if (exited < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd watch{exited, POLLIN, 0};
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0. That
        // still checks once, and a child that has already exited is noticed even with a timeout of
        // zero.
        ready = poll(&watch, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    close(exited);
    return ready > 0;
}

// The pid separates processes running at the same time, the counter separates calls within one.
// For the stem "svc" in process 1234 the names are "svc.1234.0", then "svc.1234.1".
std::string uniqueServiceName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

} // namespace tavrel::testing
