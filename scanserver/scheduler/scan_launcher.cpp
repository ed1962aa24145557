#include "scanserver/scheduler/scan_launcher.h"

#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::scheduler {
namespace {

// The owner as the password database knows it.
struct OwnerAccount {
    gid_t primaryGroup = 0;
    std::string name;
    std::string home;
};

std::optional<OwnerAccount> accountOf(uid_t owner, std::string* error) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        *error = "unknown user " + std::to_string(owner);
        return std::nullopt;
    }
    return OwnerAccount{found->pw_gid, found->pw_name != nullptr ? found->pw_name : "",
                        found->pw_dir != nullptr ? found->pw_dir : ""};
}

// Exactly what the launcher needs, never the daemon's own environment (a root daemon's settings
// and whatever its starter left there are not the owner's business): a fixed search path, the
// owner's account as a login would give it, the suite's root prefix, the system's language for
// the scan's texts, and the sanitizers' settings of instrumented builds.
std::vector<std::string> launchEnvironment(const OwnerAccount& owner) {
    std::vector<std::string> environment{
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + owner.home,
        "USER=" + owner.name,
        "LOGNAME=" + owner.name,
    };
    for (const char* passedOn :
         {"TAVREL_ROOT", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(passedOn)) {
            environment.push_back(std::string(passedOn) + "=" + value);
        }
    }
    return environment;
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
    const auto account = accountOf(owner, error);
    if (!account) {
        return false;
    }
    process::LaunchOptions options;
    if (owner != 0) {
        // Its groups from the group database.
        options.identity = process::lookupIdentity(owner, account->primaryGroup, error);
        if (!options.identity) {
            return false;
        }
    }
    if (!isExecutableFile(program, error)) {
        return false;
    }
    options.path = program;
    options.arguments.push_back(program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = launchEnvironment(*account);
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
