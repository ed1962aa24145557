#include "tools/Gantry/gantry.h"

#include "clients/autoupdate/update_client.h"
#include "outside/scankit/authorization.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"
#include "platform/security/authorization.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel::gantry {
namespace {

constexpr std::uint32_t kLargestPath = 4096;
constexpr std::size_t kRepairChunk = 128;
constexpr mode_t kUmask = 022;
constexpr char kRepairArgument[] = "-";
constexpr char kPkexec[] = "/usr/bin/pkexec";
// pkexec's statuses when it refuses, when the user dismissed its dialog, and ours when it cannot
// be executed; the copy itself never exits with them.
constexpr int kPkexecRefused = 127;
constexpr int kPkexecDismissed = 126;
// A cancel is one exchange; the daemon answers it from its main loop at once.
constexpr std::chrono::seconds kDaemonTimeout{60};
constexpr std::string_view kRepairAlert = "Deliberate race condition hack attempt: someone tried "
                                          "to replace the executable during repair-mode";

void reply(char answer) {
    (void)writeAll(STDOUT_FILENO, &answer, 1);
}

// Nothing of the caller's process survives into ours but standard input, output and error.
void startClean() {
    ::clearenv();
    ::umask(kUmask);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

// True when no one but root can change `folder`: root's, and writable by others only when
// sticky (as the temporary folder is).
bool onlyRootChanges(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
           ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// The root prefix the running executable is installed under, or nullopt when it does not lie at
// the install path or someone other than root could change a folder on the way to it.
std::optional<std::string> ownPrefix() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    const std::string executable(buffer, static_cast<std::size_t>(length));
    const std::string_view install = paths::kGantryProgram;
    if (executable.size() < install.size() ||
        executable.compare(executable.size() - install.size(), install.size(), install) != 0) {
        return std::nullopt;
    }
    for (std::string folder = executable.substr(0, executable.rfind('/'));;
         folder.erase(folder.rfind('/'))) {
        if (!onlyRootChanges(folder.empty() ? "/" : folder)) {
            return std::nullopt;
        }
        if (folder.empty()) {
            break;
        }
    }
    return executable.substr(0, executable.size() - install.size());
}

// The right is computed for the parent, the process that made the form, with the real ids it
// started us with; a form made by any other process is refused.
bool callerIsAdministrator() {
    pl::Data form(scankit::kAuthorizationExternalFormSize);
    if (!readExactly(STDIN_FILENO, form.data(), form.size())) {
        return false;
    }
    return scankit::authorizationExternalFormDataContainsRight(
        form, security::kSystemPrivilegeAdminRight, {::getppid(), ::getuid(), ::getgid()});
}

// The request's path field: its L bytes (L included) as they came, and the path they hold.
struct PathField {
    std::uint32_t length = 0;
    std::string bytes;
    bool namesInstalledHelper = false;
};

std::optional<PathField> readPathField() {
    PathField field;
    if (!readExactly(STDIN_FILENO, &field.length, sizeof field.length) || field.length < 1 ||
        field.length > kLargestPath) {
        return std::nullopt;
    }
    field.bytes.resize(field.length);
    if (!readExactly(STDIN_FILENO, field.bytes.data(), field.length)) {
        return std::nullopt;
    }
    const std::string installed = paths::resolve(paths::kGantryProgram);
    field.namesInstalledHelper = field.bytes.size() == installed.size() + 1 &&
                                 field.bytes.back() == '\0' &&
                                 field.bytes.compare(0, installed.size(), installed) == 0;
    return field;
}

// The installed helper, opened with its exclusive lock, when it is the running executable.
UniqueFd openRunningExecutable(struct stat& info) {
    const std::string installed = paths::resolve(paths::kGantryProgram);
    UniqueFd file(::open(installed.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat running {};
    if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &info) != 0 ||
        !S_ISREG(info.st_mode) || ::stat("/proc/self/exe", &running) != 0 ||
        running.st_dev != info.st_dev || running.st_ino != info.st_ino) {
        return {};
    }
    return file;
}

// Root again, owned by root, setuid, and without group or other write.
bool repairExecutable(int file, const struct stat& info) {
    std::uint64_t inode = 0;
    if (!readExactly(STDIN_FILENO, &inode, sizeof inode)) {
        return false;
    }
    if (inode != info.st_ino) {
        log::log(nullptr, log::Level::Alert, kRepairAlert);
        return false;
    }
    if (info.st_uid != 0 && ::fchown(file, 0, static_cast<gid_t>(-1)) != 0) {
        return false;
    }
    return ::fchmod(file, (info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) | S_ISUID) == 0;
}

// For good: the caller's groups, group and user in every slot, so nothing of root is left.
bool dropToRealUser() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const int count = ::getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgroups(count, groups.data()) != count ||
        ::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        return false;
    }
    uid_t real = 0, effective = 0, saved = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    return ::getresuid(&real, &effective, &saved) == 0 && real == uid && effective == uid &&
           saved == uid && ::getresgid(&realGroup, &effectiveGroup, &savedGroup) == 0 &&
           realGroup == gid && effectiveGroup == gid && savedGroup == gid;
}

// The root instance's command: 'C' cancels, anything else ends quietly.
int serveCommand() {
    char command = 0;
    if (!readExactly(STDIN_FILENO, &command, 1)) {
        return kExitFailure;
    }
    if (command != 'C') {
        return kExitOk;
    }
    // The daemon judges the peer it saw at connect; after it nothing needs root.
    const auto connection = autoupdate::GWConnection::open(paths::kUpdateSocketRoot);
    if (!dropToRealUser()) {
        return kExitFailure;
    }
    bool cancelled = false;
    if (connection &&
        connection->send(autoupdate::gw_message(autoupdate::kGWCancelUpdate), kDaemonTimeout)) {
        const auto answer = connection->receive(kDaemonTimeout);
        cancelled = answer && answer->word == autoupdate::kGWAccepted;
    }
    reply(cancelled ? 'Y' : 'N');
    return kExitOk;
}

// The privileged copy, started on the installed helper through pkexec; nullopt when it could not
// be started.
struct Copy {
    pid_t pid = -1;
    UniqueFd input;  // its standard input
    UniqueFd output; // its standard output
};

std::optional<Copy> startPrivilegedCopy(const std::string& installed) {
    int toCopy[2];
    int fromCopy[2];
    if (::pipe2(toCopy, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Copy copy;
    UniqueFd copyInput(toCopy[0]);
    copy.input = UniqueFd(toCopy[1]);
    if (::pipe2(fromCopy, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    copy.output = UniqueFd(fromCopy[0]);
    UniqueFd copyOutput(fromCopy[1]);
    copy.pid = ::fork();
    if (copy.pid < 0) {
        return std::nullopt;
    }
    if (copy.pid == 0) {
        if (::dup2(copyInput.get(), STDIN_FILENO) < 0 ||
            ::dup2(copyOutput.get(), STDOUT_FILENO) < 0) {
            ::_exit(kPkexecRefused);
        }
        char* const argv[] = {const_cast<char*>("pkexec"), const_cast<char*>(installed.c_str()),
                              const_cast<char*>(kRepairArgument), nullptr};
        char* const environment[] = {nullptr};
        ::execve(kPkexec, argv, environment);
        ::_exit(kPkexecRefused);
    }
    return copy;
}

// Reads `count` bytes of the caller's and passes them on in small pieces; false when they ran
// dry.
bool passOn(int output, std::uint32_t count) {
    char chunk[kRepairChunk];
    while (count > 0) {
        const std::size_t size = std::min<std::size_t>(count, sizeof chunk);
        if (!readExactly(STDIN_FILENO, chunk, size)) {
            return false;
        }
        (void)writeAll(output, chunk, size);
        count -= static_cast<std::uint32_t>(size);
    }
    return true;
}

bool passOnCountAndData(int output) {
    std::uint32_t count = 0;
    if (!readExactly(STDIN_FILENO, &count, sizeof count)) {
        return false;
    }
    (void)writeAll(output, &count, sizeof count);
    return passOn(output, count);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Not root: the setuid bit or the owner was lost. A copy with privileges repairs the file and
// serves the request; its answer is ours.
int repairThroughCopy(const PathField& path, const struct stat& info) {
    char command = 0;
    if (!readExactly(STDIN_FILENO, &command, 1)) {
        return kExitFailure;
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto copy = startPrivilegedCopy(paths::resolve(paths::kGantryProgram));
    if (!copy) {
        return kExitFailure;
    }
    // A copy that is gone takes nothing more; its missing answer below tells what happened.
    const std::uint64_t inode = info.st_ino;
    (void)(writeAll(copy->input.get(), &path.length, sizeof path.length) &&
           writeAll(copy->input.get(), path.bytes.data(), path.bytes.size()) &&
           writeAll(copy->input.get(), &inode, sizeof inode) &&
           writeAll(copy->input.get(), &command, 1));
    // 'M' and 'U' carry a count and that many bytes more, which only the copy reads.
    if ((command == 'M' || command == 'U') && !passOnCountAndData(copy->input.get())) {
        reply('N');
        copy->input.reset();
        waitFor(copy->pid);
        return kExitFailure;
    }
    copy->input.reset();
    char answer = 0;
    const bool answered = readExactly(copy->output.get(), &answer, 1);
    const int status = waitFor(copy->pid);
    const bool exited = status >= 0 && WIFEXITED(status);
    if (!answered && exited &&
        (WEXITSTATUS(status) == kPkexecRefused || WEXITSTATUS(status) == kPkexecDismissed)) {
        return kExitFailure;
    }
    reply(answered ? answer : 'N');
    return exited ? WEXITSTATUS(status) : kExitFailure;
}

} // namespace

int gantryMain(int argc, char** argv) {
    startClean();
    const auto prefix = ownPrefix();
    if (!prefix) {
        return kExitFailure;
    }
    if (!prefix->empty()) {
        ::setenv("TAVREL_ROOT", prefix->c_str(), 1);
    }
    const bool repairMode = argc == 2 && std::strcmp(argv[1], kRepairArgument) == 0;
    const bool root = ::geteuid() == 0;
    if (repairMode) {
        // pkexec authorized the start and made the copy root in every slot. Anyone may start the
        // setuid helper with "-": its effective uid says nothing about who asked, so the right is
        // checked for the real ids.
        if (!root || ::getuid() != 0 ||
            security::checkRight(
                security::kSystemPrivilegeAdminRight, {::getpid(), ::getuid(), ::getgid()},
                security::Interaction::Allowed) != security::AuthorizationStatus::Success) {
            return kExitFailure;
        }
    } else if (!callerIsAdministrator()) {
        return kExitFailure;
    }
    const auto path = readPathField();
    if (!path) {
        return kExitFailure;
    }
    if (root && !repairMode) {
        return serveCommand();
    }
    struct stat info {};
    UniqueFd file;
    if (!path->namesInstalledHelper || !(file = openRunningExecutable(info))) {
        return kExitFailure;
    }
    if (!root) {
        file.reset();
        return repairThroughCopy(*path, info);
    }
    if (!repairExecutable(file.get(), info)) {
        return kExitFailure;
    }
    file.reset();
    return serveCommand();
}

} // namespace tavrel::gantry
