/*
 * Runs programs to their end and collects what they printed, then offers helpers to compare the
 * answers and to observe a running process. Both runners fork, exec, read until the output closes
 * or a deadline passes, and then reap the child, so neither leaves a zombie behind. The observers
 * take what they know from /proc and work on a pid the caller keeps alive. Those that need a
 * steady or lasting state poll for it through eventually.
 */
#include "platform/testsupport/program_run.h"

#include "platform/testsupport/eventually.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::testing {
namespace {

// Reads both pipes until both are closed or the deadline passes; answers false on the deadline.
bool readBoth(int output, int errors, ProgramRun& run, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Both pipes are watched together, because a program that filled one while the reader waited
    // on the other would block and never finish.
    std::array<pollfd, 2> ends{pollfd{output, POLLIN, 0}, pollfd{errors, POLLIN, 0}};
    std::array<std::string*, 2> texts{&run.output, &run.errors};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            ::poll(ends.data(), ends.size(), static_cast<int>(left.count())) < 0) {
            return false;
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            // A closed pipe may report a hang-up without POLLIN, so any event leads to a read; its
            // result then tells data from the end.
            if (ends[i].fd < 0 || ends[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                // poll skips entries with a negative descriptor, so a finished pipe drops out
                // while the other is still read. The caller still closes the real descriptor.
                ends[i].fd = -1;
            } else {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    return true;
}

} // namespace

// The status is set only when the program exits by itself. After a failed pipe or fork, or a death
// by signal, it keeps the initial value from ProgramRun. An exec that fails shows up as 127.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    ProgramRun run;
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return run;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(errors[1]);
    // Reading ends only when every copy of the write ends is closed, including those held by
    // processes the program started. The deadline therefore covers them too, though only the
    // program itself is killed.
    if (pid > 0 && !readBoth(output[0], errors[0], run, deadline)) {
        ::kill(pid, SIGKILL);
    }
    ::close(output[0]);
    ::close(errors[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// The program gets one end of the pair as both its standard input and output, while its errors go
// wherever the test's own go. The input is sent before any output is read and before the deadline
// starts, so the program has to take it in.
SocketPairRun runOnSocketPair(const std::vector<std::string>& argv, const std::string& input,
                              const std::function<void(pid_t)>& whileRunning,
                              InheritedDescriptor inherit, std::chrono::milliseconds deadline) {
    SocketPairRun run;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return run;
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(pair[1], STDIN_FILENO);
        ::dup2(pair[1], STDOUT_FILENO);
        // A negative descriptor means there is nothing to hand over. The copy made under another
        // number is not close-on-exec, so the program finds it open there.
        if (inherit.descriptor >= 0) {
            ::dup2(inherit.descriptor, inherit.as);
        }
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return run;
    }
    std::size_t written = 0;
    while (written < input.size()) {
        // MSG_NOSIGNAL turns a write to a program that has already gone into an error, where
        // SIGPIPE would end the test. The output it left behind is still collected below.
        const ssize_t put =
            ::send(pair[0], input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (put <= 0) {
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    ::shutdown(pair[0], SHUT_WR);
    // Runs after the input is sent and its end signalled. The time it takes does not count towards
    // the deadline, which is set afterwards.
    if (whileRunning) {
        whileRunning(pid);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd entry{pair[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = ::recv(pair[0], buffer, sizeof buffer, 0);
        // The end of the stream comes when the program, and whatever inherited its end, has closed
        // it. Output read before a deadline or an error is kept.
        if (got <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pair[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

std::string firstLine(const std::string& text) {
    // Without a newline find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find('\n'));
}

namespace {
std::string answer(int status, const std::string& output, const std::string& errors) {
    return "status " + std::to_string(status) + " | output: " + output + " | errors: " + errors;
}
} // namespace

// Only the first line of each stream takes part, so the texts in a ToolCall compared with it have
// to be single lines. Both sides are formatted by answer(), and a mismatch shows the status and
// both texts at once.
std::string answerOf(const ProgramRun& run) {
    return answer(run.status, firstLine(run.output), firstLine(run.errors));
}

std::string expectedAnswerOf(const ToolCall& call) {
    return answer(call.status, call.output, call.errors);
}

// Linux cuts this name to 15 characters, so a longer program name has to be compared in its cut
// form. It is empty when the process is gone.
std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::size_t linesHolding(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line counts once however often it holds the part: "a a\nb" holds "a" on one line.
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

namespace {

// The numbers of a process's open descriptors; empty when it is gone.
std::set<int> openDescriptorNumbers(pid_t pid) {
    std::set<int> open;
    std::error_code error;
    for (auto entry =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        open.insert(std::stoi(entry->path().filename().string()));
    }
    // An error midway discards what was gathered, as a partial set could pass for a settled one.
    return error ? std::set<int>{} : open;
}

// Reads in a row that must find the same numbers, and the time between two: long enough for a
// daemon's loop to close what it was about to.
constexpr int kSettledReads = 4;
constexpr std::chrono::milliseconds kBetweenReads{50};

} // namespace

// Waits until the process's descriptors stop changing, then works out the limit that leaves it
// `spare` more to open. Gives -1 when they do not settle in time or the process is gone.
int descriptorLimitLeaving(pid_t pid, int spare, std::chrono::milliseconds within) {
    std::set<int> open;
    int same = 0;
    const bool settled = eventually(
        [&] {
            std::set<int> now = openDescriptorNumbers(pid);
            // A changed or empty set starts the count again at 1. Four equal reads therefore span
            // at least three pauses, 150 ms. The comparison has to come before the move, which
            // empties `now`.
            same = !now.empty() && now == open ? same + 1 : 1;
            open = std::move(now);
            return !open.empty() && same >= kSettledReads;
        },
        within, [] { std::this_thread::sleep_for(kBetweenReads); });
    if (!settled) {
        return -1;
    }
    // The limit is the free number after the `spare` lowest free ones.
    int number = 0;
    for (int free = 0;; ++number) {
        // The count goes up only on free numbers. With 0, 1, 2 and 4 open and a spare of 2, the
        // free numbers 3 and 5 are passed and 6 is returned: below a limit of 6 exactly two are
        // left.
        if (!open.contains(number) && free++ == spare) {
            return number;
        }
    }
}

// Opens one at a time and gives the shortage up to perTry to show after each, so `opened` is the
// count at which it appeared. In the worst case this takes `most` times perTry. A failed openOne
// ends the loop uncounted, with ranOut still false.
ShortageMet openUntilShort(const std::function<bool()>& openOne,
                           const std::function<bool()>& ranOut, int most,
                           std::chrono::milliseconds perTry) {
    ShortageMet met;
    while (!met.ranOut && met.opened < most && openOne()) {
        ++met.opened;
        met.ranOut = eventually(ranOut, perTry);
    }
    return met;
}

std::uint64_t cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(file), {});
    // The fields after the name, which may hold anything but ends at the last ')'.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        // A process that is gone reads as 0 ticks, the same as one that has not used any time yet.
        return 0;
    }
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
        }
    }
    return user + system;
}

// Takes the least busy of several windows, so that a passing burst of work does not decide the
// result. The process has to live through all of them, because the tick difference is unsigned.
ProcessorUse quietestProcessorUse(pid_t pid, std::chrono::milliseconds window, int windows) {
    // Infinity lets the first window replace it. With no windows at all, this starting value is
    // the answer.
    ProcessorUse quietest{.seconds = 0, .share = std::numeric_limits<double>::infinity()};
    for (int index = 0; index < windows; ++index) {
        const std::uint64_t ticksBefore = cpuTicks(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        ProcessorUse use;
        // The time is measured, not taken from `window`, since a sleep may last longer on a busy
        // machine.
        use.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Ticks become seconds of processor time and then a share of the elapsed time. With 100
        // ticks a second, 5 ticks over 0.5 seconds are 0.05 seconds of work, a share of 0.1.
        // Several busy threads can push it above 1.
        use.share = static_cast<double>(cpuTicks(pid) - ticksBefore) /
                    static_cast<double>(::sysconf(_SC_CLK_TCK)) / use.seconds;
        if (use.share < quietest.share) {
            quietest = use;
        }
    }
    return quietest;
}

} // namespace tavrel::testing
