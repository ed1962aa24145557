/*
 * Runs the built Tollmark program as a child process and compares its exit status, standard output
 * and standard error with what is expected. The local runProgram() goes through a shell and keeps
 * standard output only, while testing::runProgram() also gives standard error, so the cases about
 * messages use that one. Tables of testing::ToolCall hold one command line per row with its
 * expected answer. The last test starts a scheduler host under a temporary root and builds up
 * state step by step, so its steps depend on their order. Each test skips itself unless it runs as
 * root.
 */
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "tools/Tollmark/tollmark_command.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::tollmark {
namespace {

using namespace std::chrono_literals;

// What the shell-based runProgram() below gives back. The status stays -1 when the pipe could not
// be opened or the command did not exit normally, so it never passes for a real exit status.
struct ProgramRun {
    int status = -1;
    std::string output; // standard output only
};

// Builds one shell command and reads it through a pipe. Each word is put in single quotes, so
// spaces in it survive; a word must therefore hold no single quote of its own.
ProgramRun runProgram(std::vector<std::string> argv) {
    std::string command;
    for (const std::string& word : argv) {
        command += "'" + word + "' ";
    }
    // Standard error is dropped here, so log lines cannot mix with the listing that the callers
    // compare.
    command += "2>/dev/null";
    ProgramRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        // fgets keeps the newline and hands over a line longer than the buffer in pieces;
        // appending them as they come restores the text exactly.
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            run.output += buffer.data();
        }
        // pclose waits for the command and answers a raw wait status, not the exit status: an exit
        // with 2 has to be unpacked with WEXITSTATUS before it can be compared.
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// Puts the program's path, which the build supplies as TOLLMARK_PROGRAM, before the arguments. For
// calls where standard error does not matter.
ProgramRun tollmark(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOLLMARK_PROGRAM);
    return runProgram(std::move(arguments));
}

const std::string kUsage = "Tollmark -l\nTollmark -s scanID [ownerUID]\nTollmark -u scanID\n";
const std::string kTooMany = "Too many options specified, only one can be specified at a time.";
const std::string kInvalid =
    "Invalid option(s) specified, re-run without options to display a valid list.";
// Ends with a newline because OnlyRootChangesSchedules compares the whole of standard error with
// it; the two messages above are compared as first lines, without one.
const std::string kAdministrator = "You must be an Administrator to modify scan schedules.\n";

// Every command line that needs no scheduler: the status, and the first line of each output. A
// wrong command line says what was wrong on standard error and fails with 2; asking for the usage
// (no arguments, --help) shows it on standard output and succeeds.
TEST(TollmarkToolTest, CommandLinesWithoutTheService) {
    // A plain user is refused before the operands are counted, so "-s" alone would give 1 there
    // and not the expected 2.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "-s and -u check their operands after the caller";
    }
    const testing::ScopedRoot root; // no scheduler is registered there
    // After the arguments, each row gives the expected exit status, standard output and standard
    // error. "-ls" is one word but two options to getopt, so it counts as too many. The rows with
    // a bad owner get furthest: they pass the operand count and fail on the number, still before
    // the scheduler is called.
    const testing::ToolCall calls[] = {
        {"no arguments", false, false, {}, 0, "Tollmark -l", ""},
        {"--help", false, false, {"--help"}, 0, "Tollmark -l", ""},
        {"unknown option", false, false, {"-x"}, 2, "", "Tollmark -l"},
        {"unknown option after -l", false, false, {"-l", "-x"}, 2, "", "Tollmark -l"},
        {"--help with more", false, false, {"--help", "-l"}, 2, "", "Tollmark -l"},
        {"two options", false, false, {"-l", "-s"}, 2, "", kTooMany},
        {"two options in one word", false, false, {"-ls", "id"}, 2, "", kTooMany},
        {"operand without option", false, false, {"id"}, 2, "", kInvalid},
        {"-l with an operand", false, false, {"-l", "extra"}, 2, "", "Tollmark -l"},
        {"-s without a scan", false, false, {"-s"}, 2, "", "Tollmark -l"},
        {"-u with three operands", false, false, {"-u", "a", "b", "c"}, 2, "", "Tollmark -l"},
        {"owner not a number",
         false,
         false,
         {"-s", "ID", "abc"},
         2,
         "",
         "Tollmark: \"abc\" is not an owner uid (a whole decimal number)"},
        {"owner with letters after it",
         false,
         false,
         {"-u", "ID", "0x"},
         2,
         "",
         "Tollmark: \"0x\" is not an owner uid (a whole decimal number)"},
    };
    for (const testing::ToolCall& call : calls) {
        std::vector<std::string> argv = {TOLLMARK_PROGRAM};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
        EXPECT_EQ(testing::answerOf(testing::runProgram(argv)), testing::expectedAnswerOf(call))
            << call.what;
    }
}

// The system log's copy on standard error names the process: "Tollmark[<pid>]" reads the same
// in every run.
std::string withoutPid(const std::string& line) {
    // "Tollmark[4711] <Notice>: ..." becomes "Tollmark[<pid>] <Notice>: ...". The tool's own
    // messages start with "Tollmark:" and pass unchanged.
    return std::regex_replace(line, std::regex("^Tollmark\\[[0-9]+\\]"), "Tollmark[<pid>]");
}

TEST(TollmarkToolTest, WrongCallsFailWithWhatWentWrongFirst) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    const testing::ScopedRoot root; // no scheduler is registered there
    // The row "bad id" expects the lookup notice and not the missing scheduler, because the scan
    // is loaded before the scheduler is asked. "(null)" in it stands for the owner operand that
    // was not given.
    const testing::ToolCall calls[] = {
        {"missing scheduler",
         false,
         false,
         {"-l"},
         1,
         "",
         "Tollmark: the scheduler service \"KVQTollmark\" is not running (the scan server "
         "TavrelAntiVirus serves it)"},
        {"refused user",
         false,
         true,
         {"-s", "weekly"},
         1,
         "",
         "You must be an Administrator to modify scan schedules."},
        {"bad id",
         false,
         false,
         {"-s", "NO-SUCH-SCAN"},
         1,
         "",
         "Tollmark[<pid>] <Notice>: Trying to obtain scan: NO-SUCH-SCAN | (null)"},
        {"bad option", false, false, {"-x"}, 2, "", "Tollmark -l"},
        {"--help", false, false, {"--help"}, 0, "Tollmark -l", ""},
        {"bad owner",
         false,
         false,
         {"-s", "ID", "abc"},
         2,
         "",
         "Tollmark: \"abc\" is not an owner uid (a whole decimal number)"},
    };
    for (const testing::ToolCall& call : calls) {
        std::vector<std::string> argv = {TOLLMARK_PROGRAM};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
        // Only rows marked asPlainUser give up root; the others would otherwise stop at the
        // administrator check and never reach the error they are about.
        testing::ProgramRun run =
            testing::runProgram(call.asPlainUser ? testing::asPlainUser(argv) : argv);
        run.errors = withoutPid(run.errors);
        EXPECT_EQ(testing::answerOf(run), testing::expectedAnswerOf(call)) << call.what;
    }
}

TEST(TollmarkToolTest, OnlyRootChangesSchedules) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    // No scan named "scan" has to exist: the caller is checked before the scan is looked up, so
    // both options end with the same message and nothing else on standard error.
    for (const char* option : {"-s", "-u"}) {
        const testing::ProgramRun run =
            testing::runProgram(testing::asPlainUser({TOLLMARK_PROGRAM, option, "scan"}));
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.output, "") << option;
        EXPECT_EQ(run.errors, kAdministrator) << option;
    }
    // The check is the tool's own; the scheduler refuses such callers too.
    EXPECT_EQ(runTollmark({"-s", "scan"}, 1000), 1);
}

// Follows one scan through its life: scheduled, listed, unscheduled, listed again, and unscheduled
// once more. Each step relies on what the scheduler kept from the one before.
TEST(TollmarkToolTest, SchedulesListsAndUnschedulesThroughTheScheduler) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the scheduler serves as root";
    }
    const testing::ScopedRoot root;
    const std::string folder = root.path() + "/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::filesystem::create_directories(folder);
    // ScheduleEnabled is false on purpose of the case: "-s" looks at the days and times only, so
    // this scan can still be scheduled.
    ASSERT_TRUE(pl::writeFile(folder + "/weekly.plist",
                              pl::Value(pl::Dictionary{{"Name", "Weekly scan"},
                                                       {"Identifier", "weekly"},
                                                       {"Group", std::int64_t{2}},
                                                       {"ScheduleEnabled", false},
                                                       {"ScheduleDays", pl::Array{"Sunday"}},
                                                       {"ScheduleTimes", pl::Array{"03:30"}}}),
                              pl::Format::Xml));
    // Has neither ScheduleDays nor ScheduleTimes, so "-s bare" must be refused although the scan
    // itself loads.
    ASSERT_TRUE(pl::writeFile(folder + "/bare.plist",
                              pl::Value(pl::Dictionary{{"Name", "No schedule"},
                                                       {"Identifier", "bare"},
                                                       {"Group", std::int64_t{2}}}),
                              pl::Format::Xml));
    const auto host = testing::ChildProcess::start({TOLLMARK_TEST_HOST});
    ASSERT_TRUE(host);
    // A call made before the host says "ready" could find no scheduler and fail with 1, so nothing
    // runs until then.
    ASSERT_TRUE(host->waitForLine("ready", 60s));

    EXPECT_EQ(tollmark({"-s", "weekly"}).status, 0);
    const ProgramRun listing = tollmark({"-l"});
    EXPECT_EQ(listing.status, 0);
    // Only the start and the end of the listing are compared, since the date column between them
    // depends on the day of the run. The identifier column is 36 wide: 6 letters of "weekly" and
    // 30 spaces.
    EXPECT_TRUE(listing.output.starts_with("Scheduled Scans\n" + std::string(112, '~') +
                                           "\nweekly" + std::string(30, ' ') + " | "))
        << listing.output;
    // The day is padded to 9 characters, and the stored "03:30" is listed with seconds.
    EXPECT_TRUE(listing.output.ends_with(" | Sunday    | 03:30:00 | Weekly scan\n"))
        << listing.output;

    // Naming the owner takes the other lookup, the one for a given uid, which the call without an
    // owner above does not reach.
    EXPECT_EQ(tollmark({"-u", "weekly", "0"}).status, 0);
    // The scheduler keeps the unscheduled entry; the list says what it is.
    const ProgramRun afterwards = tollmark({"-l"});
    // The words "not scheduled" take the place of date, day and time, 48 characters with their
    // separators: 13 letters and 35 spaces.
    EXPECT_NE(afterwards.output.find("\nweekly" + std::string(30, ' ') + " | not scheduled" +
                                     std::string(48 - 13, ' ') + " | Weekly scan\n"),
              std::string::npos)
        << afterwards.output;

    // What was asked and not done fails, and says why.
    const testing::ToolCall calls[] = {
        {"no such scan",
         true,
         false,
         {"-s", "missing"},
         1,
         "",
         "Tollmark[<pid>] <Notice>: Trying to obtain scan: missing | (null)"},
        {"no schedule keys",
         true,
         false,
         {"-s", "bare"},
         1,
         "",
         "Tollmark: scan bare has no schedule to follow (its definition names no days or no "
         "times): nothing was scheduled"},
    };
    for (const testing::ToolCall& call : calls) {
        std::vector<std::string> argv = {TOLLMARK_PROGRAM};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
        testing::ProgramRun run = testing::runProgram(argv);
        // The log's lines come first; the tool's own message is the last line.
        if (!call.errors.starts_with("Tollmark[")) {
            // Drops the newlines at the end, then keeps what follows the last newline left. With a
            // single line find_last_of answers npos, and npos + 1 is 0, so the whole line stays.
            const std::string trimmed = run.errors.substr(0, run.errors.find_last_not_of('\n') + 1);
            run.errors = trimmed.substr(trimmed.find_last_of('\n') + 1);
        }
        run.errors = withoutPid(run.errors);
        EXPECT_EQ(testing::answerOf(run), testing::expectedAnswerOf(call)) << call.what;
    }
    // The refused scan must have left no entry. The newline in front ties the search to the start
    // of a line.
    EXPECT_EQ(tollmark({"-l"}).output.find("\nbare "), std::string::npos);

    // A scan not scheduled is already where "-u" leaves it: the scan the scheduler still holds
    // from the "-u" above and the one it never held answer alike, and neither is unscheduled.
    for (const std::string identifier : {"weekly", "bare"}) {
        const testing::ProgramRun run = testing::runProgram({TOLLMARK_PROGRAM, "-u", identifier});
        EXPECT_EQ(run.status, 0) << identifier << ": " << run.errors;
        EXPECT_EQ(run.output,
                  "Tollmark: scan " + identifier + " is not scheduled: nothing to unschedule\n")
            << identifier;
        // The tool logs this notice just before it asks the scheduler to unschedule, so its
        // absence shows that no such request was made.
        EXPECT_EQ(run.errors.find("Unscheduling scan:"), std::string::npos)
            << identifier << ": " << run.errors;
    }
}

} // namespace
} // namespace tavrel::tollmark
