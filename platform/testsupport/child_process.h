// A child process for multi-process tests: started with its standard output on a pipe, waited
// for until it prints a line, stopped with SIGTERM (or killed) at the end of its scope.
// Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::testing {

class ChildProcess {
  public:
    // Starts argv[0] with argv (environment inherited); nullptr when fork or pipe fails.
    // `killedWithCaller`: the kernel kills the child when the calling thread ends, so a test that
    // crashes leaves no helper daemon behind holding the test runner's output open. Only for a
    // child started and stopped on one thread that outlives it (the test's main thread).
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               bool killedWithCaller = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once the child printed `line` on a line of its own; false when it exited or closed
    // its output first, or `timeout` passed.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);
    // SIGTERM, then waits; answers the wait status.
    int terminate();
    // SIGTERM, then waits at most `timeout`: the wait status, or nullopt when the child is still
    // running then (the destructor kills it).
    std::optional<int> terminateWithin(std::chrono::milliseconds timeout);
    // SIGKILL, then waits.
    void kill();
    // interruptThenTerminateUntilEnded, on this child.
    int interruptThenTerminate();
    pid_t pid() const { return pid_; }

  private:
    ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
    int stop(int signal);

    pid_t pid_;
    int output_;
    std::string buffered_;
    bool reaped_ = false;
};

// True once the child `pid` has exited (not reaped: waitpid it afterwards), false when it is
// still running after `timeout`.
bool exitsWithin(pid_t pid, std::chrono::milliseconds timeout);

// SIGINT, then SIGTERM every 1.5 ms until the child `pid` has ended (a terminal's Ctrl-C
// followed by an impatient starter's stops), SIGKILL after a minute; reaps it and answers the
// wait status.
int interruptThenTerminateUntilEnded(pid_t pid);

// A name (of a service, a socket, ...) unique to this process and call.
std::string uniqueServiceName(const std::string& stem);

} // namespace tavrel::testing
