// The road of a scheduled scan, run by hand as root: from the scheduler's timer firing to the
// worker's first progress message reaching a client attached to the scan, against the floor of
// starting Kinbolt directly (posix_spawn) for the same scan until the same message, in the same
// run. Both go through the real TavrelAntiVirus and its root worker (warmed by one run of each
// first); the scheduler is KVQTollmark on a manual wall clock in this process, set to the fire
// date to fire it, with the launcher the scan server uses. Median of 20 of each, interleaved.
// Run it pinned (taskset -c 2) and unpinned: the daemon and its worker inherit the affinity.
//
// A runner of its own rather than Google Benchmark: the scans are outside programs with one-off
// set-up. Arguments are ignored.
#include "bench/support/data_set_root.h"
#include "bench/support/median.h"
#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/ipc_connection.h"
#include "outside/scankit/scan_item.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/wall_clock.h"
#include "scanserver/scheduler/tollmark.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace scanclient = tavrel::scanclient;
namespace scheduler = tavrel::scheduler;

constexpr int kRuns = 20;
constexpr const char* kIdentifier = "BENCH";
const std::string kBundle = TAVREL_BUNDLE_FOLDER;

// A client attached to the benchmark's scan: when the worker's first progress message and the
// scan's end arrived. The server's own progress message at the start carries "StartedByPID";
// the worker's never do.
class AttachedClient final : public scanclient::IPCConnectionDelegate {
  public:
    explicit AttachedClient(tavrel::UniqueFd socket) {
        connection_ = scanclient::IPCConnection::create(std::move(socket), this);
    }
    ~AttachedClient() override {
        if (connection_) {
            connection_->setDelegate(nullptr);
            connection_->close();
        }
    }
    void connectionTerminated(scanclient::IPCConnection&) override { terminated = true; }
    void connectionDidReceiveMessage(scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        const auto type = message.find("MessageType");
        const std::string text = type == message.end() ? "" : type->second.stringOr("");
        if (text == "ScanIdle") {
            attached = true;
        } else if (text == "ScanProgress" && !message.contains("StartedByPID") && !firstProgress) {
            firstProgress = Clock::now();
        } else if (text == "ScanStopped") {
            stopped = true;
        }
    }
    // Attaches (again) while the scan is idle and forgets the last run.
    void attach() {
        attached = false;
        stopped = false;
        firstProgress.reset();
        connection_->sendMessage({{"MessageType", "ScanConnect"}, {"ScanIdentifier", kIdentifier}});
    }

    bool attached = false;
    bool stopped = false;
    bool terminated = false;
    std::optional<Clock::time_point> firstProgress;

  private:
    std::shared_ptr<scanclient::IPCConnection> connection_;
};

using tavrel::bench::median;

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the scan server needs it\n");
        return 1;
    }
    // The Kinbolts' log lines (standard error) go nowhere; the benchmark's own errors to `report`.
    FILE* report = ::fdopen(::dup(STDERR_FILENO), "w");
    if (report == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
        return 1;
    }
    std::string error;
    const auto made = tavrel::bench::rootWithStandardDataSet("/tmp/tv-sched.XXXXXX", &error);
    if (!made) {
        std::fprintf(report, "root: %s\n", error.c_str());
        return 1;
    }
    const std::string root = *made;
    // A small scan: what is measured is the way to it, not the scan.
    std::filesystem::create_directories(root + "/files");
    for (int i = 0; i < 4; ++i) {
        std::ofstream(root + "/files/file" + std::to_string(i) + ".txt") << "nothing " << i;
    }
    auto definition = scanclient::ClientScan::create();
    definition->setIdentifier(kIdentifier);
    definition->setName("Benchmark");
    definition->setGroup(2);
    definition->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled(root + "/files", true), 0);
    if (!definition->saveScan(&error)) {
        std::fprintf(report, "definition: %s\n", error.c_str());
        return 1;
    }

    tavrel::process::LaunchOptions server;
    server.path = kBundle + "/TavrelAntiVirus";
    server.arguments = {server.path};
    server.environment = {"TAVREL_ROOT=" + root};
    auto daemon = tavrel::process::launch(server, &error);
    if (!daemon) {
        std::fprintf(report, "TavrelAntiVirus: %s\n", error.c_str());
        return 1;
    }
    const std::string socketPath = tavrel::paths::resolve(tavrel::paths::kScanSocket);
    tavrel::UniqueFd socket;
    for (int tries = 0; tries < 200 && !socket; ++tries) {
        std::this_thread::sleep_for(50ms);
        socket = scanclient::IPCConnection::clientSocketForPath(socketPath);
    }
    if (!socket) {
        std::fprintf(report, "no scan socket\n");
        return 1;
    }

    tavrel::RunLoop loop;
    AttachedClient client(std::move(socket));
    const auto clock = std::make_shared<tavrel::ManualWallClock>(std::chrono::system_clock::now());
    scheduler::KVQTollmark::Environment environment;
    environment.clock = clock;
    environment.post = [](std::string_view, const pl::Dictionary&) {};
    environment.kinboltPath = kBundle + "/Kinbolt";
    environment.scanFolders = [] { return std::vector<scheduler::ScanFolder>{}; };
    scheduler::KVQTollmark tollmark(loop, std::move(environment));
    tollmark.scheduleScanWithName(
        "Benchmark", kIdentifier, 0,
        {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}, {"03:00"});

    // One scan from `start` (which answers when it began) to the worker's first progress; the
    // scan is then let finish. Negative when it did not get there.
    const auto oneScan = [&](const std::function<std::optional<Clock::time_point>()>& start) {
        client.attach();
        if (!loop.runUntil([&] { return client.attached || client.terminated; }, 30s) ||
            client.terminated) {
            return -1.0;
        }
        const auto begun = start();
        if (!begun) {
            return -1.0;
        }
        loop.runUntil([&] { return client.stopped || client.terminated; }, 60s);
        if (!client.firstProgress || !client.stopped) {
            return -1.0;
        }
        return std::chrono::duration<double, std::micro>(*client.firstProgress - *begun).count();
    };
    const auto timerFiring = [&]() -> std::optional<Clock::time_point> {
        const auto next = tollmark.nextScheduledScanDate();
        if (!next) {
            return std::nullopt;
        }
        const auto begun = Clock::now();
        clock->set(*next);
        return begun;
    };
    pid_t direct = 0;
    const auto directKinbolt = [&]() -> std::optional<Clock::time_point> {
        const std::string program = kBundle + "/Kinbolt";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kIdentifier),
                        const_cast<char*>("0"), nullptr};
        const auto begun = Clock::now();
        if (::posix_spawn(&direct, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return std::nullopt;
        }
        return begun;
    };
    std::vector<double> ours;
    std::vector<double> floor;
    bool failed = false;
    for (int run = 0; run <= kRuns && !failed; ++run) { // run 0 warms the worker
        const double scheduled = oneScan(timerFiring);
        const double spawned = oneScan(directKinbolt);
        if (direct > 0) {
            ::waitpid(direct, nullptr, 0);
            direct = 0;
        }
        failed = scheduled < 0 || spawned < 0;
        if (run > 0 && !failed) {
            ours.push_back(scheduled);
            floor.push_back(spawned);
        }
    }
    // Let the scheduled Kinbolts be reaped before the daemon goes.
    loop.runFor(200ms);
    daemon.signal(SIGTERM);
    daemon.waitForExit(30s);
    std::filesystem::remove_all(root);
    if (failed || ours.empty()) {
        std::fprintf(report, "a scan did not reach its first progress message or its end\n");
        return 1;
    }
    const double oursMedian = median(ours);
    const double floorMedian = median(floor);
    std::printf("timer firing -> worker's first progress: median %.1f ms\n", oursMedian / 1000);
    std::printf("posix_spawn of Kinbolt -> worker's first progress: median %.1f ms\n",
                floorMedian / 1000);
    std::printf("ratio: %.2fx (%d runs each, interleaved)\n", oursMedian / floorMedian, kRuns);
    return 0;
}
