// Starting the command-line scan launcher Kinbolt for a scheduled scan, as the scan's owner and
// without waiting for it: the scheduler hands over the program path and arguments and goes on.
//
// The launcher is a seam: the scheduler takes any ScanLauncher, and ProcessScanLauncher is the
// one the scan server uses. It starts the program through platform/process as the owner (uid,
// primary group and the groups of the password and group databases) when the owner is not root,
// so that a user's scheduled scan is that user's scan and never root's; the environment is a
// fixed one (a search path, the owner's HOME, USER and LOGNAME, and the daemon's TAVREL_ROOT,
// LANG and sanitizer settings when set), never the daemon's whole; descriptors above 2 are not
// passed on, signals start at their defaults. The
// program's end is reaped on the calling thread's run loop, so no zombie is left behind.
//
// For: the scheduler's launches. Not for: helpers the caller talks to (worker programs).
//
// Threads: launch() returns once the program's process is made (a fork, a few milliseconds);
// call it from the scheduler's thread, whose run loop reaps the program when it ends.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrel::scheduler {

// Where Kinbolt is installed, inside the scan server's bundle (resolve under the root prefix).
inline constexpr std::string_view kKinboltPath =
    "/Library/Tavrel Anti-Virus/TavrelAntiVirus.app/Contents/MacOS/Kinbolt";

class ScanLauncher {
  public:
    virtual ~ScanLauncher() = default;
    // Starts `program` with `arguments` (argv[1] onwards) as `owner`. False with *error when it
    // could not be started: unknown owner, a program that is not an executable file, or no
    // process could be made.
    virtual bool launch(const std::string& program, const std::vector<std::string>& arguments,
                        uid_t owner, std::string* error) = 0;
};

class ProcessScanLauncher final : public ScanLauncher {
  public:
    bool launch(const std::string& program, const std::vector<std::string>& arguments, uid_t owner,
                std::string* error) override;
};

} // namespace tavrel::scheduler
