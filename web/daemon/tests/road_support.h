// What the web daemon's road tests share: each program runs in a network namespace of its own
// (entered before main when it runs as root, so that its addresses, redirect rules and extension
// host are its own), finds the extension host the daemon loaded there, and reads files and
// command output whole. The test target defines TAVREL_HKB_HOST. Test code only.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::web::testing {

[[maybe_unused]] inline const bool kPrivateNetwork = [] {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    // The origins meet peers that reset.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

inline std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The extension host the daemon loaded: the process of that program in this test's network
// namespace (hosts of other test programs live in namespaces of their own); 0 when none.
inline pid_t hostPid() {
    std::error_code error;
    const auto ownNamespace = std::filesystem::read_symlink("/proc/self/ns/net", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == TAVREL_HKB_HOST &&
            std::filesystem::read_symlink(entry.path() / "ns/net", ignored) == ownNamespace) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// A shell command line's output and exit status (-1 when it did not exit).
struct CommandRun {
    std::string output;
    int status = -1;
};

inline CommandRun runCommand(const std::string& command) {
    CommandRun result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            result.output.append(buffer, got);
        }
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

} // namespace tavrel::web::testing
