// The two desktop programs on a console without a display: --help and a wrong command line are
// answered as every other program of the suite answers them, before Qt would need the display.
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel::uiserver {
namespace {

TEST(DesktopProgramsCommandLine, HelpAndWrongArgumentsAreAnsweredWithoutADisplay) {
    testing::ScopedRoot root;
    testing::ScopedEnv home("HOME", root.path().c_str());
    testing::ScopedEnv display("DISPLAY", nullptr);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // The X11 platform, which cannot start without a display.
    testing::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::string output; // first line of standard output
        std::string errors; // first line of standard error
    };
    const Case cases[] = {
        {TAVREL_DESKTOP_PROGRAM,
         {"--help"},
         0,
         "usage: tavrel-antivirus [--] [FILE | FOLDER]...",
         ""},
        {TAVREL_DESKTOP_PROGRAM,
         {"--bogus"},
         2,
         "",
         "tavrel-antivirus: unknown option \"--bogus\""},
        {TAVREL_DESKTOP_PROGRAM,
         {"-platform"},
         2,
         "",
         "tavrel-antivirus: option \"-platform\" takes a value"},
        {TAVREL_AGENT, {"--help"}, 0, "usage: TavrelUIServer", ""},
        {TAVREL_AGENT, {"--bogus"}, 2, "", "TavrelUIServer: unknown option \"--bogus\""},
        {TAVREL_AGENT, {"now"}, 2, "", "TavrelUIServer: unexpected argument \"now\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(argv.front() + " " + argv.back());
        const testing::ProgramRun run = testing::runProgram(argv);
        EXPECT_EQ(run.status, c.status) << run.errors;
        EXPECT_EQ(testing::firstLine(run.output), c.output);
        EXPECT_EQ(testing::firstLine(run.errors), c.errors);
        // A wrong command line shows the usage after what was wrong.
        if (c.status == 2) {
            EXPECT_NE(run.errors.find("\nusage: "), std::string::npos) << run.errors;
        }
    }
}

} // namespace
} // namespace tavrel::uiserver
