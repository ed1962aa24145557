// The scan server end to end, run by hand as root:
// 1. a 10,000-file tree (0.5 to 16 KB each) scanned by Kinbolt through the real TavrelAntiVirus
//    and one worker, against sha256sum of the same files in the same run (target: at least half
//    of sha256sum's rate); best of 3 each, after one warming run;
// 2. a worker's launch (socket pair, fork, identity, exec of TavrelAVAgent) until its first
//    message, against posix_spawn of /bin/true until its exit; median of 20 each.
//
// A runner of its own rather than Google Benchmark: both sides are outside programs with
// one-off set-up. Arguments are ignored.
#include "bench/support/median.h"
#include "bench/support/sha256sum_floor.h"
#include "clients/scanserver/client_scan.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/scan_item.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/workerpool/scan_worker.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures two costs under one temporary root: whole scans requested through Kinbolt, and bare
// worker launches. main sets TAVREL_ROOT, then writes the data set, the file tree and the saved
// "BENCH" scan before it launches the server, and kinboltSeconds asks for that scan by the same
// identifier. The launch half starts once the server has been told to stop, and drives ScanWorker
// directly from a run loop of its own. Helpers report failure as a negative time or an empty
// vector, which main checks before it prints any figure.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also the count Kinbolt must report: kinboltSeconds looks for this number in its end lines.
constexpr int kFiles = 10000;
constexpr int kRepeats = 3;
constexpr int kLaunches = 20;
const std::string kBundle = TAVREL_BUNDLE_FOLDER;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fixed seed repeats the same sizes and bytes on each run of one build. Appends each path to
// `paths`, so sha256sum later gets exactly the files written here.
void writeFiles(const std::string& folder, std::vector<std::string>& paths) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::size_t> size(512, 16 * 1024);
    for (int i = 0; i < kFiles; ++i) {
        // At most 500 files share a folder: file 499 goes to "0", file 500 to "1" and file 9,999
        // to "19", so 20 folders in all.
        const std::string sub = folder + "/" + std::to_string(i / 500);
        std::filesystem::create_directories(sub);
        paths.push_back(sub + "/file" + std::to_string(i) + ".bin");
        std::string content(size(random), '\0');
        for (char& c : content) {
            c = static_cast<char>(random() & 0xff);
        }
        // The temporary stream closes at the end of the statement, so each file is flushed before
        // the next is begun.
        std::ofstream(paths.back(), std::ios::binary) << content;
    }
}

double kinboltSeconds(const std::string& root) {
    double best = -1;
    for (int i = 0; i <= kRepeats; ++i) { // the first run warms the cache and the worker
        tavrel::process::LaunchOptions options;
        options.path = kBundle + "/Kinbolt";
        options.arguments = {"Kinbolt", "BENCH"};
        options.environment = {"TAVREL_ROOT=" + root};
        // Its end lines say how many files the scan saw.
        const std::string lines = root + "/kinbolt.err";
        // O_TRUNC drops the previous run's lines; without it an old file count could satisfy the
        // check below.
        tavrel::UniqueFd errors(
            ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        options.descriptors = {{errors.get(), 2}};
        const auto start = Clock::now();
        auto kinbolt = tavrel::process::launch(options);
        const auto status = kinbolt.waitForExit(600s);
        std::ifstream endLines(lines);
        const std::string text((std::istreambuf_iterator<char>(endLines)), {});
        // A clean exit is not enough: a run that saw fewer files would look fast, so the count has
        // to match too. One bad run discards the whole measurement.
        if (!status || !status->exitedWith(0) ||
            text.find("Files:   " + std::to_string(kFiles)) == std::string::npos) {
            std::fprintf(stderr, "Kinbolt: %s\n", text.c_str());
            return -1;
        }
        const double seconds = secondsSince(start);
        if (i > 0) {
            // A negative best means no counted run yet, so the first one is taken as it is and
            // later ones only lower it.
            best = best < 0 ? seconds : std::min(best, seconds);
        }
    }
    return best;
}

class FirstMessage : public tavrel::scanserver::ScanWorkerDelegate {
  public:
    // Any message counts as the first; its content is not looked at.
    void scanWorkerDidReceiveMessage(tavrel::scanserver::ScanWorker&,
                                     const pl::Dictionary&) override {
        arrived = true;
    }
    bool arrived = false;
};

using tavrel::bench::median;

// Times each launch from just before launchWithUser until the delegate hears something. The folder
// to scan is empty, so file scanning adds next to nothing to the figure.
std::vector<double> workerLaunchMicroseconds(const std::string& emptyFolder) {
    tavrel::RunLoop loop;
    tavrel::scanserver::ScanWorker::setWorkerProgramPath(kBundle + "/TavrelAVAgent");
    auto scan = tavrel::scanclient::ClientScan::create();
    scan->setIdentifier("LAUNCH");
    scan->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled(emptyFolder, true), 0);
    const pl::Dictionary start{{"MessageType", "ScanStart"},
                               {"ScanIdentifier", "LAUNCH"},
                               {"ArchivedScan", scan->encodeAsServerScan()},
                               {"StartedByPID", static_cast<std::int64_t>(::getpid())}};
    std::vector<double> times;
    for (int i = 0; i < kLaunches; ++i) {
        FirstMessage delegate;
        auto worker = std::make_shared<tavrel::scanserver::ScanWorker>();
        worker->setDelegate(&delegate);
        const auto begun = Clock::now();
        // mkdtemp makes its folder with mode 0700, so a worker running under these ids could not
        // reach the data below it without main's chmod to 0755.
        worker->launchWithUser(65534, 65534);
        worker->sendMessage(start);
        loop.runUntil([&] { return delegate.arrived; }, 30s);
        times.push_back(secondsSince(begun) * 1e6);
        // Each worker is told to quit and waited for before the next round, so that launches do
        // not overlap.
        worker->sendMessage({{"MessageType", "Quit"}});
        loop.runUntil([&] { return worker->hasTerminated(); }, 30s);
        // The delegate lives on this round's stack, so the worker must not keep a pointer to it.
        worker->setDelegate(nullptr);
    }
    return times;
}

// The time includes waitpid, which also reaps the child. A failed spawn gives an empty vector,
// which main treats as a side that did not run.
std::vector<double> spawnTrueMicroseconds() {
    std::vector<double> times;
    for (int i = 0; i < kLaunches; ++i) {
        char program[] = "/bin/true";
        char* argv[] = {program, nullptr};
        pid_t pid = 0;
        const auto begun = Clock::now();
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            return {};
        }
        ::waitpid(pid, nullptr, 0);
        times.push_back(secondsSince(begun) * 1e6);
    }
    return times;
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the scan server needs it\n");
        return 1;
    }
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/tv-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string root = pattern;
    ::chmod(root.c_str(), 0755);
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    orvex::dataset::Description description;
    description.files.push_back(
        {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
    std::string error;
    if (!orvex::dataset::writeDataSet(description, root, &error)) {
        std::fprintf(stderr, "data set: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> paths;
    writeFiles(root + "/files", paths);
    auto definition = tavrel::scanclient::ClientScan::create();
    definition->setIdentifier("BENCH");
    definition->setName("Benchmark");
    definition->setGroup(2);
    definition->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled(root + "/files", true), 0);
    if (!definition->saveScan(&error)) {
        std::fprintf(stderr, "definition: %s\n", error.c_str());
        return 1;
    }

    tavrel::process::LaunchOptions server;
    server.path = kBundle + "/TavrelAntiVirus";
    server.arguments = {server.path};
    server.environment = {"TAVREL_ROOT=" + root};
    auto daemon = tavrel::process::launch(server);
    // Looks for the server's path up to 200 times, 50 ms apart, so for about 10 s, and goes on as
    // soon as it exists.
    for (int tries = 0;
         tries < 200 && !std::filesystem::exists(root + "/var/run/com.tavrel.kvq.scan"); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    const double ours = kinboltSeconds(root);
    const double floor = tavrel::bench::sha256sumSeconds(paths, kRepeats);
    daemon.signal(SIGTERM);
    daemon.waitForExit(30s);

    std::filesystem::create_directories(root + "/empty");
    const auto launches = workerLaunchMicroseconds(root + "/empty");
    const auto spawns = spawnTrueMicroseconds();
    // Removed before the results are checked, so the failure return below leaves no tree behind
    // either.
    std::filesystem::remove_all(root);
    if (ours < 0 || floor < 0 || spawns.empty()) {
        std::fprintf(stderr, "a side did not run\n");
        return 1;
    }
    std::printf("Kinbolt + server + worker: %d files in %.3f s (%.0f files/s)\n", kFiles, ours,
                kFiles / ours);
    std::printf("sha256sum: %d files in %.3f s (%.0f files/s)\n", kFiles, floor, kFiles / floor);
    // The file count cancels out of the two rates, leaving floor / ours: 2 s for sha256sum against
    // 4 s for the scan gives 0.50.
    std::printf("ratio (our rate / sha256sum rate): %.2f (target >= 0.5)\n", floor / ours);
    // This ratio compares times, not rates, so here a larger figure means a slower worker launch.
    std::printf("worker launch to first message: median %.0f us; posix_spawn of /bin/true: "
                "median %.0f us; ratio %.1fx\n",
                median(launches), median(spawns), median(launches) / median(spawns));
    return 0;
}
