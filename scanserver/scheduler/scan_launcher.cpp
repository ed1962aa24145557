#include "scanserver/scheduler/scan_launcher.h"

#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::scheduler {
namespace {

// The owner's identity for a user other than root: its primary group from the password database,
// its groups from the group database.
std::optional<process::Identity> identityOf(uid_t owner, std::string* error) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        *error = "unknown user " + std::to_string(owner);
        return std::nullopt;
    }
    return process::lookupIdentity(owner, found->pw_gid, error);
}

// A failed exec shows only as the program's exit status once it has started: what can be known
// before (no such file, not a regular file, no execute bit) is a failed launch here.
bool isExecutableFile(const std::string& program, std::string* error) {
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        *error = "cannot execute " + program + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
        *error = "cannot execute " + program + ": " + std::strerror(EACCES);
        return false;
    }
    return true;
}

} // namespace

bool ProcessScanLauncher::launch(const std::string& program,
                                 const std::vector<std::string>& arguments, uid_t owner,
                                 std::string* error) {
    process::LaunchOptions options;
    if (owner != 0) {
        auto identity = identityOf(owner, error);
        if (!identity) {
            return false;
        }
        options.identity = std::move(identity);
    }
    if (!isExecutableFile(program, error)) {
        return false;
    }
    options.path = program;
    options.arguments.push_back(program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        options.environment.emplace_back(*entry);
    }
    process::ChildProcess child = process::launch(options, error);
    if (!child) {
        return false;
    }
    // Nobody waits for the scan: the loop reaps the program when it ends.
    if (RunLoop* loop = RunLoop::current()) {
        process::reapWhenEnded(std::move(child), *loop);
    }
    return true;
}

} // namespace tavrel::scheduler
