// The desktop application's start (shell_start.cpp) against the Qt floor (floor.cpp) in the same
// run, on the offscreen platform under a temporary root prefix: start to the scan window's first
// paint with no daemon running (p50 of 10), the resident size one second after the paint, and
// the longest GUI-thread stall while the scan server's sockets and the settings service accept
// connections but never answer.
//
// Run as root (the settings service's name is registered in root's folder). The daemons-up case
// needs the scan server's bundle and data and is measured by the integration tests' fixture, not
// here.
#include "bench/support/latency.h"
#include "platform/ipc/name_registry.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    bool ok = false;
    long maxResidentKiB = 0;
    std::string output;
};

// Runs `program` with `arguments` to its end; its standard output is kept.
Run runProgram(const char* program, std::vector<std::string> arguments) {
    Run run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return run;
    }
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    run.ok = ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    run.maxResidentKiB = usage.ru_maxrss;
    return run;
}

long valueAfter(const std::string& output, const std::string& key) {
    const auto at = output.find(key + " ");
    return at == std::string::npos ? -1 : std::stol(output.substr(at + key.size() + 1));
}

// An empty root prefix and the offscreen platform for every program of the run.
struct Surroundings {
    Surroundings() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("TAVREL_ROOT", root.path().c_str(), 1);
        ::setenv("HOME", root.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root.path() + "/config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    tavrel::testing::ScopedTempDir root;
};

void BM_QtFloorStartToFirstPaint(benchmark::State& state) {
    Surroundings surroundings;
    long resident = 0;
    tavrel::bench::measureLatency(state, [&] {
        const Run run = runProgram(TAVREL_APP_FLOOR, {});
        resident = std::max(resident, run.maxResidentKiB);
        return run.ok;
    });
    state.counters["max_resident_KiB"] = static_cast<double>(resident);
}
BENCHMARK(BM_QtFloorStartToFirstPaint)->Iterations(10)->UseRealTime();

void BM_ShellStartToFirstPaintDaemonsDown(benchmark::State& state) {
    Surroundings surroundings;
    long resident = 0;
    tavrel::bench::measureLatency(state, [&] {
        const Run run = runProgram(TAVREL_SHELL_START, {});
        resident = std::max(resident, run.maxResidentKiB);
        return run.ok;
    });
    state.counters["max_resident_KiB"] = static_cast<double>(resident);
    const Run idle = runProgram(TAVREL_SHELL_START, {"--idle"});
    state.counters["idle_resident_KiB"] =
        static_cast<double>(valueAfter(idle.output, "resident_kib"));
}
BENCHMARK(BM_ShellStartToFirstPaintDaemonsDown)->Iterations(10)->UseRealTime();

// A listening socket that takes connections into its backlog and never reads them.
tavrel::UniqueFd silentListener(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    tavrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        return {};
    }
    return fd;
}

void BM_ShellLongestStallWithSilentServers(benchmark::State& state) {
    Surroundings surroundings;
    using tavrel::paths::resolve;
    auto scan = silentListener(resolve(tavrel::paths::kScanSocket));
    auto quarantine = silentListener(resolve(tavrel::paths::kQuarantineSocket));
    std::string error;
    auto settings = tavrel::ipc::NameRegistration::claim("com.tavrel.CommonPreferences", &error);
    if (!scan || !quarantine || !settings) {
        state.SkipWithError(("silent servers: " + error).c_str());
        return;
    }
    long longest = 0;
    for (auto _ : state) {
        const Run run = runProgram(TAVREL_SHELL_START, {"--watch", "3"});
        longest = std::max(longest, valueAfter(run.output, "longest_stall_ms"));
    }
    state.counters["longest_stall_ms"] = static_cast<double>(longest);
}
BENCHMARK(BM_ShellLongestStallWithSilentServers)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
