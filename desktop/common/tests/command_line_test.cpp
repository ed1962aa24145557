// The desktop programs' command line: --help, options the programs do not know, operands, and Qt's
// own options left for Qt.
#include "desktop/common/command_line.h"

#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

using Verdict = DesktopCommandLine::Verdict;

// Puts a program name before each row's arguments, because the reader skips argv[0], then checks
// the verdict, the operands and whether a fault text was set.
TEST(DesktopCommandLine, VerdictsAndOperandsTable) {
    struct Case {
        std::vector<const char*> arguments;
        Operands operands;
        Verdict verdict;
        std::vector<std::string> files;
    };
    // In the row "-platform offscreen a" only "a" comes back as a file, since "offscreen" is taken
    // as the option's value; after "--", even "--help" is a file.
    const Case cases[] = {
        {{}, Operands::None, Verdict::Run, {}},
        {{"--help"}, Operands::None, Verdict::Help, {}},
        {{"a", "--help"}, Operands::Files, Verdict::Help, {}},
        {{"--bogus"}, Operands::Files, Verdict::Wrong, {}},
        {{"-x"}, Operands::None, Verdict::Wrong, {}},
        {{"a"}, Operands::None, Verdict::Wrong, {}},
        {{"a", "b/c"}, Operands::Files, Verdict::Run, {"a", "b/c"}},
        {{"--", "--help", "-x"}, Operands::Files, Verdict::Run, {"--help", "-x"}},
        // Qt's own options, with their values, are Qt's.
        {{"-platform", "offscreen", "a"}, Operands::Files, Verdict::Run, {"a"}},
        {{"--session", "1234", "-reverse", "-style=fusion"}, Operands::None, Verdict::Run, {}},
        {{"-platform"}, Operands::None, Verdict::Wrong, {}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"program"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string shown;
        for (const char* argument : c.arguments) {
            shown += std::string(argument) + " ";
        }
        SCOPED_TRACE(shown);
        const DesktopCommandLine line =
            readDesktopCommandLine(static_cast<int>(argv.size()), argv.data(), c.operands);
        EXPECT_EQ(line.verdict, c.verdict);
        // Operands are compared for Run alone: the other verdicts return early and keep what was
        // gathered so far, so "a --help" gives Help with "a" still in the list.
        if (c.verdict == Verdict::Run) {
            EXPECT_EQ(line.operands, c.files);
        }
        // The fault text must be set for Wrong and empty for the other verdicts.
        EXPECT_EQ(line.wrong.empty(), c.verdict != Verdict::Wrong) << line.wrong;
    }
}

} // namespace
} // namespace tavrel::app
