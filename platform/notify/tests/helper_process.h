// notify_helper (a test program that posts or observes from a process of its own) started as a
// child, its standard output on a pipe. Test code only.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrel::notify::testing {

using namespace std::chrono_literals;

// Bounds the wait of a test that is failing; passing tests never come near it.
inline constexpr auto kPatience = 30s;

// notify_helper in a child process, its standard output on a pipe, and its standard input on a
// socket when `pipedInput` (otherwise it inherits ours).
class Helper {
  public:
    explicit Helper(std::vector<std::string> arguments, bool pipedInput = false) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        output_.reset(pipeFds[0]);
        ::tavrel::UniqueFd writeEnd(pipeFds[1]);
        ::tavrel::UniqueFd readEnd;
        if (pipedInput) {
            // A socket rather than a pipe, so that writing to a helper that ended raises no
            // SIGPIPE.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
                throw std::runtime_error("socketpair failed");
            }
            readEnd.reset(pipeFds[0]);
            input_.reset(pipeFds[1]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        if (readEnd) {
            posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
        }
        arguments.insert(arguments.begin(), TAVREL_NOTIFY_HELPER);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }
    ~Helper() {
        if (pid_ > 0) {
            kill();
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `line` and a newline to its standard input (piped); false when it has gone.
    bool writeLine(const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t wrote =
                send(input_.get(), text.data() + written, text.size() - written, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            written += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // The next line of output without its newline; "" at the end of output or after `patience`.
    std::string readLine(std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[512];
            ssize_t got = read(output_.get(), chunk, sizeof chunk);
            if (got <= 0) {
                return {};
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        pid_t reaped = waitpid(std::exchange(pid_, -1), &status, 0);
        return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Kills it outright (it cleans nothing up) and reaps it.
    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

  private:
    pid_t pid_ = -1;
    ::tavrel::UniqueFd output_;
    ::tavrel::UniqueFd input_;
    std::string buffered_;
};

} // namespace tavrel::notify::testing
