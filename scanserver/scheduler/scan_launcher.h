// Starting the command-line scan launcher Kinbolt for a scheduled scan, as the scan's owner and
// without waiting for it: the scheduler hands over the program path and arguments and goes on.
//
// The launcher is a seam: the scheduler takes any ScanLauncher, and ForkExecScanLauncher is the
// one the scan server uses. It runs the program as the owner (uid, primary group and the groups
// of the password and group databases) when the owner is not root, so that a user's scheduled
// scan is that user's scan and never root's; the environment is the daemon's own; descriptors
// above 2 are not passed on, signals start at their defaults. A short-lived child of the daemon
// takes the owner's identity and spawns the program, so the program is nobody's child here and
// the daemon never has to reap it.
//
// For: the scheduler's launches. Not for: helpers the caller talks to (worker programs).
//
// Threads: launch() blocks until the program has been executed or failed to be, a few
// milliseconds; call it from the scheduler's thread.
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
    // could not be started: unknown owner, fork failure, or the program could not be executed.
    virtual bool launch(const std::string& program, const std::vector<std::string>& arguments,
                        uid_t owner, std::string* error) = 0;
};

class ForkExecScanLauncher final : public ScanLauncher {
  public:
    bool launch(const std::string& program, const std::vector<std::string>& arguments, uid_t owner,
                std::string* error) override;
};

} // namespace tavrel::scheduler
