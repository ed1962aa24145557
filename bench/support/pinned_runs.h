// What the benchmarks that compare with a command-line tool share: running a program to its end,
// and measuring once unpinned and once more in a fresh child of the benchmark pinned to two CPUs
// (a fresh process, so that every thread it starts is pinned too). Benchmarks only.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tavrel::bench {

// True when the program ran and exited with 0.
inline bool runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// measure(label, the benchmark's own arguments) unpinned, then in the pinned child; the status
// is non-zero when either failed.
inline int measureUnpinnedThenPinned(
    int argc, char** argv,
    const std::function<int(const char* label, const std::vector<std::string>& arguments)>&
        measure) {
    const bool pinned = argc > 1 && std::strcmp(argv[1], "--pinned") == 0;
    const std::vector<std::string> arguments(argv + (pinned ? 2 : 1), argv + argc);
    if (pinned) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        CPU_SET(1, &cpus);
        sched_setaffinity(0, sizeof cpus, &cpus);
        return measure("pinned to CPUs 0 and 1", arguments);
    }
    int status = measure("unpinned", arguments);
    std::fflush(stdout);
    std::vector<std::string> child = {std::filesystem::read_symlink("/proc/self/exe"), "--pinned"};
    child.insert(child.end(), arguments.begin(), arguments.end());
    status |= runProgram(child) ? 0 : 1;
    return status;
}

} // namespace tavrel::bench
