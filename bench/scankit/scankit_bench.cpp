// The scan executor's throughput, run by hand: one executor runs a scan over 10,000 files of
// 0.5 to 16 KB (counting pass, engine set-up and scanning pass included) against sha256sum of
// the same files in the same run; the executor must reach at least half of sha256sum's rate.
//
// A runner of its own rather than Google Benchmark: the comparison with an outside program and
// the one-off set-up (10,000 files) do not fit its repeat loop. Arguments are ignored.
#include "bench/support/sha256sum_floor.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_executor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr std::size_t kSmallest = 512;
constexpr std::size_t kLargest = 16 * 1024;
constexpr int kPatternSignatures = 100;
constexpr int kHashSignatures = 1000;
constexpr int kRepeats = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string randomText(std::mt19937_64& random, std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (char& c : raw) {
        c = static_cast<char>(random() & 0xff);
    }
    return raw;
}

orvex::dataset::Description benchmarkData() {
    std::mt19937_64 random(7);
    orvex::dataset::DataFile file{
        "main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}};
    for (int i = 0; i < kPatternSignatures; ++i) {
        file.signatures.push_back("threat|Bench.Pattern" + std::to_string(i) +
                                  "|pattern:" + orvex::dataset::hex(randomText(random, 12)) + "|");
    }
    for (int i = 0; i < kHashSignatures; ++i) {
        const std::string content = randomText(random, 64);
        file.signatures.push_back("threat|Bench.Hash" + std::to_string(i) +
                                  "|sha256:" + std::to_string(content.size()) + ":" +
                                  orvex::dataset::sha256Hex(content) + "|");
    }
    orvex::dataset::Description description;
    description.files.push_back(std::move(file));
    return description;
}

std::vector<std::string> writeFiles(const std::string& folder) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::size_t> size(kSmallest, kLargest);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        const std::string sub = folder + "/" + std::to_string(i / 500);
        std::filesystem::create_directories(sub);
        paths.push_back(sub + "/file" + std::to_string(i) + ".bin");
        std::ofstream(paths.back(), std::ios::binary) << randomText(random, size(random));
    }
    return paths;
}

// Best wall time of one executor running the scan to its end; the files it scanned.
double executorSeconds(const std::string& folder, std::uint64_t* scanned) {
    double best = -1;
    for (int i = 0; i < kRepeats; ++i) {
        auto scan = scankit::QDMScan::scan();
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(folder, true), 0);
        const auto start = Clock::now();
        scan->start();
        scan->executor()->waitUntilFinished();
        const double seconds = secondsSince(start);
        *scanned = scan->filesScanned();
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace

int main() {
    char pattern[] = "/tmp/tv-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    std::string error;
    if (!orvex::dataset::writeDataSet(benchmarkData(), root, &error)) {
        std::fprintf(stderr, "data set: %s\n", error.c_str());
        return 1;
    }
    const std::string folder = root + "/files";
    const std::vector<std::string> paths = writeFiles(folder);

    std::uint64_t scanned = 0;
    // Warm the page cache and the engine's shared data once before timing either side.
    executorSeconds(folder, &scanned);
    const double floor = tavrel::bench::sha256sumSeconds(paths, kRepeats);
    const double ours = executorSeconds(folder, &scanned);
    std::filesystem::remove_all(root);
    if (floor < 0 || scanned != kFiles) {
        std::fprintf(stderr, "sha256sum did not run or files were missed (%llu)\n",
                     static_cast<unsigned long long>(scanned));
        return 1;
    }
    std::printf("executor: %d files in %.3f s (%.0f files/s)\n", kFiles, ours, kFiles / ours);
    std::printf("sha256sum: %d files in %.3f s (%.0f files/s)\n", kFiles, floor, kFiles / floor);
    std::printf("ratio (executor rate / sha256sum rate): %.2f (target >= 0.5)\n", floor / ours);
    return 0;
}
