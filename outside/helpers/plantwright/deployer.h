// The stand-in for the installer deployer Plantwright, removal only: the least the removal
// application relies on. Started as root with "--remove", it serves its status service under a
// name of its own, announces it, and steps through 11 (preparing), 19 (the suite's daemons asked
// to stop), 20 (the files of its receipt removed) and 0 (done), announcing each state; then it
// serves until shutdownService.
//
// Files, all under the root prefix:
// - <bundle>/Contents/Resources/Receipt: the product's files, one absolute path a line.
// - kTestHooksFile, a property list read only when root owns it and nobody else may write it:
//   "StartDelay" and "StepDelay" (seconds, reals or integers), "States" (the states to report in
//   place of the removal's), "Progress" (the value getProgress answers), "Record" (true: append
//   what happens to kRecordFile, one line each: "pid N", "state N", "shutdownService", ...).
//
// Threads: everything on the main run loop.
#pragma once

#include "platform/runloop/run_loop.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::plantwright {

inline constexpr std::string_view kTestHooksFile =
    "/Library/Application Support/Tavrel/PlantwrightTestHooks.plist";
inline constexpr std::string_view kRecordFile = "/var/run/com.tavrel.installer.deployer.record";
// The product's folder: a daemon whose executable lies elsewhere is not the suite's.
inline constexpr std::string_view kProductFolder = "/Library/Tavrel Anti-Virus";
// The pid files of the suite's daemons, asked to stop at state 19.
inline constexpr std::string_view kDaemonPidFiles[] = {
    "/var/run/com.tavrel.dzr.pid",
    "/var/run/com.tavrel.kvq.vg.pid",
    "/var/run/com.tavrel.kvq.pid",
};

struct TestHooks {
    std::chrono::milliseconds startDelay{0};
    std::chrono::milliseconds stepDelay{300};
    std::vector<std::int64_t> states{11, 19, 20, 0};
    std::optional<std::int64_t> progress;
    bool record = false;
};

// The hooks of kTestHooksFile when root owns it and only root may write it, else the defaults.
TestHooks loadTestHooks();

// Runs the removal for the installer bundle at `bundlePath` on `loop` until shutdownService or a
// stop signal; answers the exit status.
int runRemoval(RunLoop& loop, const std::string& bundlePath, const TestHooks& hooks);

// Sends SIGTERM to each daemon of kDaemonPidFiles whose executable lies in kProductFolder;
// answers their pids.
std::vector<int> stopDaemons();
// Removes the files listed in the bundle's receipt; paths that are not plain absolute paths
// ("..", "." or a lone "/") are skipped.
void removeReceiptFiles(const std::string& bundlePath);

} // namespace tavrel::plantwright
