// Kinbolt, the command-line scan launcher: lists the scan definitions, or runs one scan through
// the scan server and waits for it, printing its progress when verbose. The scheduler starts it
// as root with the scan identifier and the owner's uid; people may run it too.
//
// Exit status, as scripts read a scanner's: 0 the scan ran and found nothing (also: listed,
// --help, or another process runs the scan already); 1 the scan found threats (one line each on
// standard output, its file and name); 2 an error: the scan met errors on files, stopped before
// its end (said with the reason its fatal error gave, such as "The virus data is corrupt or
// missing."), a bad command line, a scan that cannot be loaded, no scan server, or a start the
// server refused. Threats found come before errors met: a scan that found both ends 1, and says
// its errors.
//
// Threads: the main thread only, around its run loop.
#pragma once

#include "clients/scanserver/client_scan.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::kinbolt {

inline constexpr int kExitNothingFound = 0;
inline constexpr int kExitThreatsFound = 1;
inline constexpr int kExitError = 2;

struct Arguments {
    bool help = false;
    bool list = false;
    bool quiet = false;
    bool verbose = false;
    std::string scan;
    std::optional<uid_t> uid;
};

// getopt ":lqv", and "--help" alone; nullopt for a usage error. A uid operand that is not a
// whole decimal number is a usage error too, said in `error` (empty for the others).
std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments,
                                        std::string* error = nullptr);
// The seven usage lines, then the exit statuses.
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
    ThreadAffinity affinity_;
};

// Runs Kinbolt; answers the exit status. Output: listing and verbose lines to `output`; a line
// "Kinbolt: cannot scan <path>: <why>" for each item the scan could not scan to `errors`; log
// lines to the system log and standard error (the end's count of errors names the scan's log).
int run(const Arguments& arguments, std::FILE* output, std::FILE* errors);
// The lines that name a listed threat: "<file>: <threat name>" for each of its files.
std::vector<std::string> threatLines(const pl::Dictionary& threat);
int listScans(std::FILE* output);

} // namespace tavrel::kinbolt
