// Every program's command line by the one convention: --help shows the usage on standard output
// and succeeds, an option it does not take shows the usage on standard error and fails with 2,
// and neither starts a daemon (the root prefix stays empty). The client tools, run without their
// daemon, say that it is not running and make nothing under the root.
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace tavrel::testing {
namespace {

// Every path under the root, so that a run that makes anything shows what it made.
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        paths.insert(entry.path().string().substr(root.size()));
    }
    return paths;
}

std::string joined(const std::set<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        text += path + "\n";
    }
    return text;
}

struct Program {
    const char* path;
    std::string usage;          // the first line of its usage text
    bool refusesUnknown = true; // the migration tool ignores a job it does not know
};

const Program kPrograms[] = {
    {PROGRAM_TAVRELCONFIGD, "usage: TavrelConfigD"},
    {PROGRAM_TAVRELANTIVIRUS, "usage: TavrelAntiVirus"},
    {PROGRAM_TAVRELWEBD, "usage: TavrelWebD"},
    {PROGRAM_VIGIMON, "usage: Vigimon [-d]"},
    {PROGRAM_TAVRELNQXD, ""}, // its help text starts with an empty line
    {PROGRAM_TAVRELSCAND, "usage: TavrelScanD [-noFilePool] [-noWebPool] [-t<workers>]"},
    {PROGRAM_TAVRELAUTOUPDATE, "usage: TavrelAutoUpdate [-d]"},
    {PROGRAM_COM_TAVREL_KEXT_KVQ, "usage: com.tavrel.kext.kvq [--OPTION VALUE]..."},
    {PROGRAM_COM_TAVREL_NKE_HKB, "usage: com.tavrel.nke.hkb [--redirected-ports PORT,...] "
                                 "[--ready-fd N]"},
    {PROGRAM_KINBOLT, "usage: Kinbolt [-qv] scan [uid]"},
    {PROGRAM_TOLLMARK, "Tollmark -l"},
    {PROGRAM_TAVREL_QUARANTINE, "usage: tavrel-quarantine [--form] [--wait SECONDS] list | "
                                "remove ID... | cleanup ID..."},
    {PROGRAM_NQX_LOOKUP, "usage: nqx-lookup [--ip] [--timeout <seconds>] [--] <address>"},
    {PROGRAM_TAVRELAVAGENT, "usage: TavrelAVAgent"},
    {PROGRAM_HATCHWAY, "usage: Hatchway"},
    {PROGRAM_TAVRELV8MIGRATION, "usage: TavrelV8Migration JOB", false},
    {PROGRAM_FITWELL, "usage: Fitwell <package>"},
    {PROGRAM_TAVREL_MKUPDATE, "usage: tavrel-mkupdate --payload <folder> --version <version> "
                              "--repository <folder> --root <folder> [--cid <path>] "
                              "[--catalog <name>] [--key <8 hex digits>] [--signature <line>]... "
                              "[--signatures <list file>]... "
                              "[--product <product id> --tag <warehouse tag>] [--damaged-data]"},
    {PROGRAM_TAVRELDATACHECK, "usage: TavrelDataCheck"},
    {PROGRAM_TAVREL_UPDATE_SERVER,
     "usage: tavrel-update-server <folder> [port] [--tls <folder>] [--proxy]"},
    {PROGRAM_TAVREL_ROAD, "usage: tavrel-road --application PATH --agent PATH --hook PATH --scan "
                          "FOLDER --threat NAME"},
    {PROGRAM_TAVREL_SCREEN_GRAB, "usage: tavrel-screen-grab FILE.png"},
};

TEST(CommandLineTest, EveryProgramAnswersHelpAndRefusesWhatItDoesNotTake) {
    // As on a console: the desktop programs and helpers answer before they need a display.
    const ScopedEnv noDisplay("DISPLAY", nullptr);
    const ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    const ScopedEnv noPlatform("QT_QPA_PLATFORM", nullptr);
    for (const Program& program : kPrograms) {
        const ScopedRoot root;
        const ProgramRun help = runProgram({program.path, "--help"}, std::chrono::seconds(60));
        EXPECT_EQ(help.status, 0) << program.path << "\n" << help.errors;
        EXPECT_EQ(firstLine(help.output), program.usage) << program.path;
        EXPECT_EQ(help.errors, "") << program.path;

        const ProgramRun wrong =
            runProgram({program.path, "--no-such-option", "x"}, std::chrono::seconds(60));
        if (!program.refusesUnknown) {
            EXPECT_EQ(wrong.status, 0) << program.path;
            continue;
        }
        EXPECT_EQ(wrong.status, 2) << program.path << "\n" << wrong.errors;
        EXPECT_EQ(wrong.output, "") << program.path;
        EXPECT_NE(wrong.errors.find(program.usage.empty() ? "Use: " : program.usage),
                  std::string::npos)
            << program.path << "\n"
            << wrong.errors;
        // Nothing started: no pid file, socket or log under the root.
        EXPECT_EQ(joined(treeOf(root.path())), "") << program.path;
    }
}

// The system log's copy on standard error names the process: "Kinbolt[<pid>]" reads the same in
// every run.
std::string withoutPid(const std::string& line) {
    return std::regex_replace(line, std::regex("^([A-Za-z]+)\\[[0-9]+\\]"), "$1[<pid>]");
}

TEST(CommandLineTest, ClientToolsWithoutTheirDaemonSaySoAndMakeNothing) {
    const ScopedRoot root;
    const std::string scans = root.path() + "/Library/Application Support/Tavrel Anti-Virus/Scans";
    std::filesystem::create_directories(scans);
    ASSERT_TRUE(pl::writeFile(scans + "/weekly.plist",
                              pl::Value(pl::Dictionary{{"Name", "Weekly scan"},
                                                       {"Identifier", "weekly"},
                                                       {"Group", std::int64_t{2}},
                                                       {"ScheduleEnabled", true},
                                                       {"ScheduleDays", pl::Array{"Sunday"}},
                                                       {"ScheduleTimes", pl::Array{"03:30"}}}),
                              pl::Format::Xml));
    const std::set<std::string> before = treeOf(root.path());
    const ToolCall calls[] = {
        {"Kinbolt",
         false,
         false,
         {PROGRAM_KINBOLT, "-q", "weekly"},
         2,
         "",
         "Kinbolt[<pid>] <Error>: Kinbolt: the scan could not be started: the scan server "
         "TavrelAntiVirus is not running (nobody listens on its scan socket)"},
        {"Tollmark",
         false,
         false,
         {PROGRAM_TOLLMARK, "-l"},
         1,
         "",
         "Tollmark: the scheduler service \"KVQTollmark\" is not running (the scan server "
         "TavrelAntiVirus serves it)"},
        {"tavrel-quarantine",
         false,
         false,
         {PROGRAM_TAVREL_QUARANTINE, "list"},
         2,
         "",
         "tavrel-quarantine: the scan server TavrelAntiVirus is not running (nobody listens on "
         "its quarantine socket)"},
        {"nqx-lookup",
         false,
         false,
         {PROGRAM_NQX_LOOKUP, "example.com"},
         1,
         "",
         "nqx-lookup: TavrelNQXD is not running (nobody serves \"TavrelNqxRequest\")"},
    };
    for (const ToolCall& call : calls) {
        ProgramRun run = runProgram(call.arguments, std::chrono::seconds(30));
        run.errors = withoutPid(run.errors);
        EXPECT_EQ(answerOf(run), expectedAnswerOf(call)) << call.what;
        EXPECT_EQ(joined(treeOf(root.path())), joined(before)) << call.what << " made these";
    }
}

} // namespace
} // namespace tavrel::testing
