// Kinbolt, the command-line scan launcher: lists the scan definitions, or runs one scan through
// the scan server and waits for it, printing its progress when verbose. The scheduler starts it
// as root with the scan identifier and the owner's uid; people may run it too.
//
// Exit status: 0 listed, or the scan ran (or another process runs it already); 1 usage, no
// connection to the scan server could be made, or the server refused the start; 2 the scan
// cannot be loaded.
//
// Threads: the main thread only, around its run loop.
#pragma once

#include "clients/scanserver/client_scan.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::kinbolt {

inline constexpr int kExitUsage = 1;
inline constexpr int kExitNoServer = 1;
inline constexpr int kExitInvalidScan = 2;

struct Arguments {
    bool list = false;
    bool quiet = false;
    bool verbose = false;
    std::string scan;
    std::optional<uid_t> uid;
};

// getopt ":lqv"; nullopt for a usage error.
std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments);
// The seven usage lines.
const char* usageText();

// Watches one scan for Kinbolt: prints the changes of the watched keys when verbose, and knows
// whether this process started the scan and whether it still runs.
class ScanKVO {
  public:
    ScanKVO(scankit::QDMScan& scan, bool verbose, std::FILE* output);
    bool startedByMe() const;
    bool keepRunning() const { return startedByMe() && executionState_ != 0; }
    std::int64_t owner() const { return startedByPID_; }

  private:
    void changed(std::string_view key, const pl::Value& oldValue, const pl::Value& newValue);
    std::string timeStamp();

    bool verbose_;
    std::FILE* output_;
    std::int64_t startedByPID_ = 0;
    std::int64_t executionState_ = 1;
    std::time_t stampedSecond_ = -1;
    std::string stamp_;
    std::vector<notify::ObserverRegistration> registrations_;
};

// Runs Kinbolt; answers the exit status. Output: listing and verbose lines to `output`, log lines
// to the system log and standard error.
int run(const Arguments& arguments, std::FILE* output);
int listScans(std::FILE* output);

} // namespace tavrel::kinbolt
