// The sha256sum floor the scan benchmarks measure themselves against: the best wall time of one
// `sha256sum` process reading every file, its output thrown away. Benchmarks only.
#pragma once

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrel::bench {

// Best of `repeats` runs in seconds; negative when sha256sum cannot run or fails.
inline double sha256sumSeconds(std::vector<std::string> paths, int repeats) {
    std::vector<char*> argv;
    char program[] = "sha256sum";
    argv.push_back(program);
    for (std::string& path : paths) {
        argv.push_back(path.data());
    }
    argv.push_back(nullptr);
    double best = -1;
    for (int i = 0; i < repeats; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const auto start = std::chrono::steady_clock::now();
        const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
            return -1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace tavrel::bench
