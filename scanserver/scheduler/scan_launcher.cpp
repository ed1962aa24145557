#include "scanserver/scheduler/scan_launcher.h"

#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::scheduler {
namespace {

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

// In the launching process, a child of the daemon: takes the owner's identity and starts the
// program with posix_spawn, which answers once the program is executed (or why it could not
// be). Only async-signal-safe calls and posix_spawn from here on: the daemon has other threads.
[[noreturn]] void launchAs(const Identity& identity, const char* program, char* const* argv,
                           int errorPipe) {
    // The program gets standard input, output and error, nothing else of the daemon's.
    ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    int failure = 0;
    if (identity.uid != 0 && (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
                              ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0)) {
        failure = errno;
    } else {
        // A fresh start for signals: nothing blocked, nothing left ignored by the daemon.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t started = 0;
        failure = ::posix_spawn(&started, program, nullptr, &attributes, argv, environ);
    }
    if (failure != 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(errorPipe, &failure, sizeof failure);
        ::_exit(1);
    }
    // The program is nobody's child here once this process ends: the daemon never reaps it.
    ::_exit(0);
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
        launchAs(identity, strings[0].c_str(), argv.data(), writeEnd.get());
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int failure = 0;
    ssize_t got;
    while ((got = ::read(readEnd.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        *error = std::string("cannot execute ") + program + ": " + std::strerror(failure);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the launching process failed";
        return false;
    }
    return true;
}

} // namespace tavrel::scheduler
