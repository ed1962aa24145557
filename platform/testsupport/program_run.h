// One run of a command-line program for tests of its answers: started with the test's
// environment, its standard output and standard error kept apart, waited for to its end (killed
// after a deadline). Test code only.
//
//     const ProgramRun run = runProgram({TOOL, "--wait", "abc"});
//     EXPECT_EQ(run.status, 2);
//     EXPECT_EQ(firstLine(run.errors), "tool: --wait takes ...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::testing {

struct ProgramRun {
    int status = -1; // the exit status; -1 when it was killed or could not be started
    std::string output;
    std::string errors;
};

ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60));

// One run of a program whose standard input and output are one end of a socket pair, as a helper
// started by a desktop program has them: `input` is written and the pair half-closed, then
// `whileRunning` sees the running process, then the output is read to its end (the program is
// killed after the deadline). `inherit`, when not -1, reaches the program as descriptor
// `inheritAs`, as a careless caller would leave it one.
struct SocketPairRun {
    int status = -1; // the exit status; -1 when it was killed or could not be started
    std::string output;
};

struct InheritedDescriptor {
    int descriptor = -1;
    int as = -1;
};

SocketPairRun runOnSocketPair(const std::vector<std::string>& argv, const std::string& input,
                              const std::function<void(pid_t)>& whileRunning = {},
                              InheritedDescriptor inherit = {},
                              std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The text up to its first line break (all of it when there is none).
std::string firstLine(const std::string& text);

// One call of a command-line tool in a table of calls, and the answer it must give: its exit
// status and the first line of each output.
struct ToolCall {
    const char* what;
    bool needsDaemon; // the cases without the daemon come first in a table
    bool asPlainUser; // run as kPlainUserId (testsupport.h)
    std::vector<std::string> arguments;
    int status;
    std::string output; // first line of standard output
    std::string errors; // first line of standard error
};

// "status 2 | output: <first line> | errors: <first line>": one text a test compares, so that a
// failing call shows all of its answer at once.
std::string answerOf(const ProgramRun& run);
std::string expectedAnswerOf(const ToolCall& call);

// The process name of a running process, as ps -o comm and pgrep show it (its main thread's
// name, "/proc/<pid>/comm"); empty when there is no such process.
std::string processName(pid_t pid);

// How many lines of `text` (a log, a program's output) hold `part`.
std::size_t linesHolding(const std::string& text, const std::string& part);

// A process's processor time so far, user and system of all its threads, in clock ticks
// (sysconf(_SC_CLK_TCK) a second); 0 when there is no such process.
std::uint64_t cpuTicks(pid_t pid);

// The descriptor limit (RLIMIT_NOFILE) under which a process has just `spare` descriptors to
// spare: a new descriptor takes the lowest free number below the limit, so the numbers the
// process left free count as well as those above its highest. Counted once the process's
// descriptors have settled (the same numbers open in a few reads in a row): a daemon that has
// just answered a caller may still be closing that connection, and a limit counted before
// leaves one more than meant. -1 when unknown, or when they did not settle within `within`.
int descriptorLimitLeaving(pid_t pid, int spare,
                           std::chrono::milliseconds within = std::chrono::seconds(30));

// Whether a server met its descriptor shortage, and how many connections it took: a limit
// counted right may still leave one more than meant (a descriptor the server frees a moment
// later, a connection that lands on another number), so a test that needs the server short
// opens one connection more at a time, with `openOne` (false when it could not), until
// `ranOut` says so (the server's line), giving it `perTry` after each and opening at most `most`.
struct ShortageMet {
    bool ranOut = false;
    int opened = 0;
};
ShortageMet openUntilShort(const std::function<bool()>& openOne,
                           const std::function<bool()>& ranOut, int most,
                           std::chrono::milliseconds perTry = std::chrono::seconds(2));

// How busy a process keeps a processor: its processor time over the time that passed (1.0 is one
// processor's whole time) in the quietest of `windows` windows of `window`, one after the other,
// which this waits out. A process that spins is busy in each; on a busy machine one that rests
// may still spend one window on work it was late with, or on the kernel's work for it.
struct ProcessorUse {
    double seconds = 0; // the time that passed in that window
    double share = 0;
};
ProcessorUse quietestProcessorUse(pid_t pid, std::chrono::milliseconds window, int windows = 3);

} // namespace tavrel::testing
