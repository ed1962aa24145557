#include "scanserver/scheduler/scan_launcher.h"

#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::scheduler {
namespace {

// The descriptor on which the started program's process reports a failed exec (one errno); it
// is close-on-exec, so a successful exec reads as end of file.
constexpr int kExecErrorDescriptor = 3;

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool identityOf(uid_t owner, Identity& identity, std::string* error) {
    identity.uid = owner;
    if (owner == 0) {
        return true; // root keeps the daemon's own identity
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        *error = "unknown user " + std::to_string(owner);
        return false;
    }
    identity.gid = found->pw_gid;
    int count = 64;
    identity.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) < 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, identity.groups.data(), &count) < 0) {
            *error = "cannot read the groups of user " + std::to_string(owner);
            return false;
        }
    }
    identity.groups.resize(static_cast<std::size_t>(count));
    return true;
}

// In the started program's process: only async-signal-safe calls from here on.
[[noreturn]] void execAs(const Identity& identity, const char* program, char* const* argv,
                         int errorPipe) {
    int failure = 0;
    if (::dup2(errorPipe, kExecErrorDescriptor) < 0) {
        ::_exit(127);
    }
    ::syscall(SYS_close_range, kExecErrorDescriptor + 1, ~0U, 0);
    ::fcntl(kExecErrorDescriptor, F_SETFD, FD_CLOEXEC);
    if (identity.uid != 0 && (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
                              ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0)) {
        failure = errno;
    } else {
        ::execve(program, argv, environ);
        failure = errno;
    }
    [[maybe_unused]] const ssize_t ignored =
        ::write(kExecErrorDescriptor, &failure, sizeof failure);
    ::_exit(127);
}

} // namespace

bool ForkExecScanLauncher::launch(const std::string& program,
                                  const std::vector<std::string>& arguments, uid_t owner,
                                  std::string* error) {
    Identity identity;
    if (!identityOf(owner, identity, error)) {
        return false;
    }
    // Everything the new process needs is made before fork: the daemon has other threads.
    std::vector<std::string> strings;
    strings.push_back(program);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t middle = ::fork();
    if (middle < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (middle == 0) {
        // The middle process only starts the program and ends, so that the program is nobody's
        // child here and the daemon need not reap it.
        const pid_t started = ::fork();
        if (started == 0) {
            execAs(identity, strings[0].c_str(), argv.data(), writeEnd.get());
        }
        ::_exit(started < 0 ? 1 : 0);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "fork failed in the launching process";
        return false;
    }
    int failure = 0;
    ssize_t got;
    while ((got = ::read(readEnd.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        *error = std::string("cannot execute ") + program + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

} // namespace tavrel::scheduler
