// The real TavrelAutoUpdate (a child process under a temporary root, beside a real TavrelConfigD
// that answers its credentials, with the scripted run), in one run:
// - a status poll round trip on the world socket (connect, the 2084-byte request of state 14,
//   the 2084-byte answer, close) against the same exchange with a raw AF_UNIX server that
//   answers in a blocking loop (target: within 2x); unpinned, then with this thread, the daemon's
//   threads and the raw server pinned to one CPU;
// - the daemon's wake-ups while idle (context switches of all its threads) over 60 s (or the
//   seconds in TAVREL_BENCH_IDLE_SECONDS), and its resident size.
// Each latency benchmark reports its p50, p90 and p99 in microseconds. Needs root.
//
//     sudo build/bench/bench/autoupdate/autoupdate_daemon_bench
#include "bench/support/latency.h"
#include "clients/autoupdate/update_message.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using autoupdate::GWMessage;

constexpr int kPinnedCpu = 2;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// One poll: connect, request, whole answer, close. False when any step failed.
bool pollOnce(const std::string& path, const GWMessage& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    GWMessage reply{};
    const bool done =
        fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, &request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
        ::recv(fd, &reply, sizeof reply, MSG_WAITALL) == sizeof reply;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// Every thread of the process, or none of its threads, restricted to `cpu` (-1: all CPUs).
void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            CPU_SET(i, &set);
        }
    } else {
        CPU_SET(cpu, &set);
    }
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
    }
}

std::int64_t statusField(const std::string& path, const std::string& field) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            return std::atoll(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// Context switches of all the process's threads: each is a wake-up of a thread that slept.
std::int64_t contextSwitches(pid_t pid) {
    std::int64_t total = 0;
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        const std::string status = task.path().string() + "/status";
        total += statusField(status, "voluntary_ctxt_switches") +
                 statusField(status, "nonvoluntary_ctxt_switches");
    }
    return total;
}

// The raw floor: a forked server answering each 2084-byte request with 2084 bytes.
struct RawServer {
    std::string path;
    pid_t pid = -1;

    explicit RawServer(const std::string& folder) : path(folder + "/raw") {
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        if (listening < 0 ||
            ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 16) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            for (;;) {
                const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                GWMessage message{};
                if (::recv(fd, &message, sizeof message, MSG_WAITALL) == sizeof message) {
                    (void)::send(fd, &message, sizeof message, MSG_NOSIGNAL);
                }
                ::close(fd);
            }
        }
        ::close(listening);
    }
    ~RawServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// TavrelConfigD and TavrelAutoUpdate under a root of their own, and the raw server, for the run.
class Daemons {
  public:
    Daemons() {
        ::chmod(root_.path().c_str(), 0755);
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences",
                                   "/Library/Tavrel Anti-Virus", "/Library/Caches"}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        std::ofstream(root_.path() + "/Library/Preferences/com.tavrel.dzr.plist")
            << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
               "<key>PrimaryServerURL</key><string>http://updates.example/</string></dict></plist>";
        const std::string script = root_.path() + "/run.script";
        std::ofstream(script) << "report 4\nreport 0\n";
        testing::ScopedEnv scriptEnv("TAVREL_SCRIPTED_RUN", script.c_str());
        settings_ = testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
        const std::string service =
            paths::resolve(paths::kRootDistantObjectDir) + "/com.tavrel.UpdatePreferences";
        testing::eventually([&] { return fs::exists(service); });
        daemon_ = testing::ChildProcess::start({TAVREL_AUTOUPDATE_PATH});
        if (daemon_ == nullptr || !daemon_->waitForLine("TavrelAutoUpdate ready", 60s)) {
            daemon_.reset();
        }
        raw_ = std::make_unique<RawServer>(root_.path());
    }
    ~Daemons() {
        raw_.reset();
        daemon_.reset();
        settings_.reset();
    }

    bool running() const { return daemon_ != nullptr && raw_->pid > 0; }
    pid_t daemonPid() const { return daemon_->pid(); }
    std::string worldSocket() const { return root_.path() + "/var/run/com.tavrel.dzr.ipc"; }
    const RawServer& raw() const { return *raw_; }

  private:
    testing::ScopedRoot root_;
    std::unique_ptr<testing::ChildProcess> settings_;
    std::unique_ptr<testing::ChildProcess> daemon_;
    std::unique_ptr<RawServer> raw_;
};

Daemons& daemons() {
    static Daemons instance;
    return instance;
}

GWMessage statusRequest() {
    GWMessage request = autoupdate::gw_message(autoupdate::kGWGetStatus);
    request.status.state = autoupdate::kGWStateUnknown; // answered at once
    return request;
}

// Arg 0 unpinned, 1 pinned: this thread and both servers on one CPU.
void pinAll(benchmark::State& state) {
    const int cpu = state.range(0) == 1 ? kPinnedCpu : -1;
    pin(::getpid(), cpu);
    pin(daemons().daemonPid(), cpu);
    pin(daemons().raw().pid, cpu);
}

// Polls of the server at `path`, pinned or not by the benchmark's argument.
void measurePolls(benchmark::State& state, const std::string& path) {
    if (!daemons().running()) {
        state.SkipWithError("TavrelAutoUpdate did not start");
        return;
    }
    pinAll(state);
    const GWMessage request = statusRequest();
    bench::measureLatency(state, [&] { return pollOnce(path, request); });
}

void BM_StatusPoll(benchmark::State& state) {
    measurePolls(state, daemons().worldSocket());
}
BENCHMARK(BM_StatusPoll)->Arg(0)->Arg(1)->UseRealTime();

void BM_RawUnixRoundTrip(benchmark::State& state) {
    measurePolls(state, daemons().raw().path);
}
BENCHMARK(BM_RawUnixRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// Nothing asks the daemon anything: its wake-ups over the idle time, and its resident size.
void BM_IdleWakeupsAndResidentSize(benchmark::State& state) {
    if (!daemons().running()) {
        state.SkipWithError("TavrelAutoUpdate did not start");
        return;
    }
    const char* configured = std::getenv("TAVREL_BENCH_IDLE_SECONDS");
    const int seconds = configured != nullptr ? std::max(1, std::atoi(configured)) : 60;
    const pid_t pid = daemons().daemonPid();
    for (auto _ : state) {
        const std::int64_t before = contextSwitches(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["wakeups_per_60s"] =
            static_cast<double>(contextSwitches(pid) - before) * 60.0 / seconds;
    }
    state.counters["rss_kb"] =
        static_cast<double>(statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS"));
    state.counters["threads"] =
        static_cast<double>(statusField("/proc/" + std::to_string(pid) + "/status", "Threads"));
}
BENCHMARK(BM_IdleWakeupsAndResidentSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
