// What the update benchmarks that drive the real daemon share: starting programs with their
// output in a log, and one update run from UpdateNow to its finished state with the time it
// spent in each state. Benchmark code only; root only.
#pragma once

#include "clients/autoupdate/update_client.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::autoupdate::bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration elapsed);

// Starts argv[0] with stdout and stderr appended to `output` (stdout left out when `descriptors`
// maps descriptors of ours onto the child's); -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
            const std::vector<std::pair<int, int>>& descriptors = {});

// Runs argv to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv);

// A text file with mode 0644, its folder made.
void writeFile(const std::string& path, const std::string& text);

// A new root prefix below /tmp (`pattern` ends in "XXXXXX"), set as TAVREL_ROOT, with the
// folders a daemon there needs (a sticky "/tmp") and the payload folder of a package; "" when it
// cannot be made.
std::string makeBenchRoot(std::string pattern);

// The folder of a package's payload below a bench root, where its files go.
inline std::string payloadFolder(const std::string& root) {
    return root + "/payload/Library/Tavrel Anti-Virus/Bench";
}

struct RunTimes {
    bool ready = false; // the daemon showed UpToDate or a finished run before this one
    std::int32_t finalState = -1;
    double whole = 0;                     // UpdateNow to the finished state, in seconds
    std::map<std::int32_t, double> spent; // seconds in each state the run passed through
};

// Waits for the daemon under the current root prefix to show UpToDate (or the end of an earlier
// run), sends UpdateNow and
// follows the run to its finished state.
RunTimes timeOneRun(std::chrono::seconds patience);

} // namespace tavrel::autoupdate::bench
