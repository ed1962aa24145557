// Tollmark, the command-line scheduling tool: reads its command line, and lists, schedules or
// unschedules scans through the scheduler service "KVQTollmark".
//
//   Tollmark                          usage text, exit 0 (so does --help)
//   Tollmark -l                       the scheduled scans
//   Tollmark -s scanID [ownerUID]     schedule the scan as its stored schedule says (root only)
//   Tollmark -u scanID [ownerUID]     unschedule it (root only; the owner only locates the file);
//                                     a scan not scheduled is said so, and done
//
// Exit status: 0 done; 1 not done (not root, the scan cannot be loaded or has no schedule, the
// scheduler is not running or refused); 2 a wrong command line (what was wrong and the usage on
// standard error). Every failure is said on standard error.
//
// For: the program's main (main.cpp) and its tests. Not for: the scheduler itself.
//
// Threads: the main thread only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::tollmark {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class Command { Usage, List, Schedule, Unschedule, TooManyOptions, OperandsWithoutOption };

struct ParsedCommandLine {
    Command command = Command::Usage;
    std::vector<std::string> operands;
};

// Reads argv with the option string ":lsu" (a letter given twice counts once). The checks that
// need no service: which command, and whether its operands fit.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Runs the program for `arguments` (without the program name) as the real user `caller`;
// answers the exit status.
int runTollmark(const std::vector<std::string>& arguments, uid_t caller);

} // namespace tavrel::tollmark
