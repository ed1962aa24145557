/*
 * Runs programs, prepares a root prefix and times an update for benchmarks that drive the real
 * daemon. The pieces are joined by the environment: makeBenchRoot sets TAVREL_ROOT in this process
 * and spawn hands its environment on, so the root must be made before the daemons are spawned.
 * timeOneRun then talks to the daemon over its sockets alone, first waiting until it is idle, then
 * sending the command and charging the time between status answers to the state shown before each.
 */
#include "bench/autoupdate/daemon_run.h"

#include "platform/testsupport/eventually.h"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::autoupdate::bench {

using namespace std::chrono_literals;

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
            const std::vector<std::pair<int, int>>& descriptors) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (descriptors.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // The child's copies made by dup2 lose close-on-exec, so callers can pass descriptors opened
    // with it: the originals vanish at exec and only the mapped numbers stay open.
    for (const auto& [from, to] : descriptors) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// A program that could not be started or that died of a signal counts as failed too; status is
// read only once waitpid has filled it.
bool run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, "/dev/null");
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    // The mode given at creation is cut by the umask, so it is set again here, after the temporary
    // stream has closed the file.
    chmod(path.c_str(), 0644);
}

// Taken by value because mkdtemp writes the chosen name over the X's in place.
std::string makeBenchRoot(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    const std::string root = pattern;
    chmod(root.c_str(), 0755);
    setenv("TAVREL_ROOT", root.c_str(), 1);
    for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences", "/Library/Caches"}) {
        std::filesystem::create_directories(root + folder);
    }
    std::filesystem::create_directories(payloadFolder(root));
    chmod((root + "/tmp").c_str(), 01777);
    return root;
}

RunTimes timeOneRun(std::chrono::seconds patience) {
    const std::string world = "/var/run/com.tavrel.dzr.ipc";
    RunTimes times;
    GWStatusRecord known{};
    known.state = kGWStateUnknown;
    times.ready = testing::eventually(
        [&] {
            const auto status = gw_get_status(world, known, 1s);
            // A daemon whose last run has ended (Updated after an earlier round) is as idle.
            return status &&
                   (status->state == kGWStateUpToDate ||
                    (status->state != kGWStateUnknown && gw_state_finished(status->state)));
        },
        60s);
    if (!times.ready) {
        return times;
    }
    known = *gw_get_status(world, known, 1s);
    const auto started = Clock::now();
    gw_send_command("/var/run/com.tavrel.dzr.ipcs", kGWUpdateNow, 5s);
    std::int32_t state = known.state;
    auto since = started;
    while (true) {
        const auto status = gw_get_status(world, known, patience);
        if (!status) {
            break;
        }
        const auto now = Clock::now();
        // The time since the last answer belongs to the state held until now. If Checking is
        // answered after 0.2 s and Copying 0.8 s later, the starting state gets 0.2 and Checking
        // 0.8.
        times.spent[state] += seconds(now - since);
        since = now;
        state = status->state;
        known = *status;
        if (gw_state_finished(state)) {
            break;
        }
    }
    times.whole = seconds(Clock::now() - started);
    times.finalState = state;
    return times;
}

} // namespace tavrel::autoupdate::bench
