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

struct ProgramRun {
    int status = -1;
    std::string output; // standard output only
};

ProgramRun runProgram(std::vector<std::string> argv) {
    std::string command;
    for (const std::string& word : argv) {
        command += "'" + word + "' ";
    }
    command += "2>/dev/null";
    ProgramRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            run.output += buffer.data();
        }
        const int status = ::pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

ProgramRun tollmark(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOLLMARK_PROGRAM);
    return runProgram(std::move(arguments));
}

const std::string kUsage = "Tollmark -l\nTollmark -s scanID [ownerUID]\nTollmark -u scanID\n";
const std::string kTooMany = "Too many options specifed, only one can be specified at a time.\n";
const std::string kInvalid =
    "Invalid option(s) specifed, re-run without options to display a valid list.\n";
const std::string kAdministrator = "You must be an Administrator to modify scan schedules.\n";

TEST(TollmarkToolTest, CommandLinesWithoutTheService) {
    const testing::ScopedRoot root; // no scheduler is registered there
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{}, 0, kUsage},
        {{"-x"}, 0, kUsage},
        {{"-l", "-x"}, 0, kUsage},
        {{"-l", "-s"}, 1, kTooMany},
        {{"-ls", "id"}, 1, kTooMany},
        {{"id"}, 1, kInvalid},
        {{"-l", "extra"}, 0, kUsage},
        {{"-s"}, 0, kUsage},
        {{"-u", "a", "b", "c"}, 0, kUsage},
        {{"-l", "-l"}, 1, ""}, // nobody serves the scheduler: nothing listed, a failure
    };
    for (const Case& c : cases) {
        const ProgramRun run = tollmark(c.arguments);
        std::string shown;
        for (const std::string& argument : c.arguments) {
            shown += argument + " ";
        }
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.output, c.output) << shown;
    }
}

// The system log's copy on standard error names the process: "Tollmark[<pid>]" reads the same
// in every run.
std::string withoutPid(const std::string& line) {
    return std::regex_replace(line, std::regex("^Tollmark\\[[0-9]+\\]"), "Tollmark[<pid>]");
}

TEST(TollmarkToolTest, WrongCallsFailWithWhatWentWrongFirst) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    const testing::ScopedRoot root; // no scheduler is registered there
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
         "You must be an Administrator to modify scan schedules.",
         ""},
        {"bad id",
         false,
         false,
         {"-s", "NO-SUCH-SCAN"},
         1,
         "",
         "Tollmark[<pid>] <Notice>: Trying to obtain scan: NO-SUCH-SCAN | (null)"},
        {"bad option", false, false, {"-x"}, 0, "Tollmark -l", ""},
        {"--help", false, false, {"--help"}, 0, "Tollmark -l", ""},
    };
    for (const testing::ToolCall& call : calls) {
        std::vector<std::string> argv = {TOLLMARK_PROGRAM};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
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
    for (const char* option : {"-s", "-u"}) {
        const ProgramRun run = runProgram(testing::asPlainUser({TOLLMARK_PROGRAM, option, "scan"}));
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.output, kAdministrator) << option;
    }
    // The check is the tool's own; the scheduler refuses such callers too.
    EXPECT_EQ(runTollmark({"-s", "scan"}, 1000), 1);
}

TEST(TollmarkToolTest, SchedulesListsAndUnschedulesThroughTheScheduler) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the scheduler serves as root";
    }
    const testing::ScopedRoot root;
    const std::string folder = root.path() + "/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(pl::writeFile(folder + "/weekly.plist",
                              pl::Value(pl::Dictionary{{"Name", "Weekly scan"},
                                                       {"Identifier", "weekly"},
                                                       {"Group", std::int64_t{2}},
                                                       {"ScheduleEnabled", false},
                                                       {"ScheduleDays", pl::Array{"Sunday"}},
                                                       {"ScheduleTimes", pl::Array{"03:30"}}}),
                              pl::Format::Xml));
    const auto host = testing::ChildProcess::start({TOLLMARK_TEST_HOST});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForLine("ready", 10s));

    EXPECT_EQ(tollmark({"-s", "weekly"}).status, 0);
    const ProgramRun listing = tollmark({"-l"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_TRUE(listing.output.starts_with("Scheduled Scans\n" + std::string(112, '~') +
                                           "\nweekly" + std::string(30, ' ') + " | "))
        << listing.output;
    EXPECT_TRUE(listing.output.ends_with(" | Sunday    | 03:30:00 | Weekly scan\n"))
        << listing.output;

    EXPECT_EQ(tollmark({"-u", "weekly", "0"}).status, 0);
    EXPECT_EQ(tollmark({"-s", "missing"}).status, 1);
}

} // namespace
} // namespace tavrel::tollmark
