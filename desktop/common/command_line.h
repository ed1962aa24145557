// The command line of the two desktop programs, read before Qt is started: Qt needs a display to
// start, and "--help" or a mistyped option must be answered on a console too, as every other
// program of the suite answers them. "--help" asks for the usage (on standard output, exit 0); an
// option the program does not know, or an operand it takes none of, is a wrong command line (what
// was wrong and the usage on standard error, exit 2). Qt's own options ("-platform", "-style",
// "-session", ... with their values, also written with two dashes) are left for Qt, which takes
// them out when the application is made; "--" ends the options.
//
// Not for: what a program does with its operands.
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::app {

enum class Operands { None, Files };

struct DesktopCommandLine {
    enum class Verdict { Run, Help, Wrong };
    Verdict verdict = Verdict::Run;
    std::vector<std::string> operands; // as given, in order
    std::string wrong;                 // what was wrong, for a wrong command line
};

DesktopCommandLine readDesktopCommandLine(int argc, const char* const* argv, Operands operands);

// The answer of `program` to a command line that does not run it: for --help, `usage` on standard
// output and 0; for a wrong one, "<program>: <what was wrong>" and `usage` on standard error and
// 2. nullopt when the program runs.
std::optional<int> answerCommandLine(const DesktopCommandLine& line, std::string_view program,
                                     std::string_view usage);

} // namespace tavrel::app
