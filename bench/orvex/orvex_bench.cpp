// The engine's throughput, run by hand: a stream scan of a 100 MB file of random bytes with
// 10,000 hash and 1,000 pattern signatures loaded, against sha256sum of the same file in the same
// run (the engine must reach at least half of sha256sum's rate); the same scan when a hash
// signature names the file's size, so the engine must hash all of it; a scan of 10,000 small
// files; and the memory the loaded data takes.
//
// A runner of its own rather than Google Benchmark: the comparison with an outside program and
// the one-off set-up (a 100 MB file, 10,000 files) do not fit its repeat loop. Arguments are
// ignored.
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/orvex_abi.h"
#include "outside/orvex/testhost/engine_creation.h"
#include "outside/orvex/testhost/host_objects.h"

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

constexpr std::size_t kLargeFileSize = 100u * 1000 * 1000;
constexpr int kHashSignatures = 10000;
constexpr int kPatternSignatures = 1000;
constexpr int kSmallFiles = 10000;
constexpr int kRepeats = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string hexOf(std::mt19937_64& random, std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (char& c : raw) {
        c = static_cast<char>(random() & 0xff);
    }
    return orvex::dataset::hex(raw);
}

orvex::dataset::Description benchmarkData(std::uint64_t extraHashedSize) {
    std::mt19937_64 random(42);
    orvex::dataset::DataFile hashes{"hashes.jdf", "", "", {}};
    for (int i = 0; i < kHashSignatures; ++i) {
        hashes.signatures.push_back("threat|Bench.Hash." + std::to_string(i) +
                                    "|sha256:" + std::to_string(1000 + random() % 5'000'000) + ":" +
                                    hexOf(random, 32) + "|");
    }
    if (extraHashedSize != 0) {
        hashes.signatures.push_back(
            "threat|Bench.Hash.Sized|sha256:" + std::to_string(extraHashedSize) + ":" +
            hexOf(random, 32) + "|");
    }
    orvex::dataset::DataFile patterns{"patterns.jdf", "", "", {}};
    for (int i = 0; i < kPatternSignatures; ++i) {
        // 6 fixed bytes, a wildcard, 9 more fixed bytes.
        patterns.signatures.push_back("threat|Bench.Pattern." + std::to_string(i) + "|pattern:" +
                                      hexOf(random, 6) + "??" + hexOf(random, 9) + "|");
    }
    orvex::dataset::Description description;
    description.files = {
        hashes, patterns, {"testfile.jdf", "", "", {orvex::dataset::standardTestFileSignature()}}};
    return description;
}

ORVEX_RESULT scanFile(OrvexEngine* engine, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return ORVEX_E_ACCESS;
    }
    orvex::testhost::FileStream stream(fd);
    void* results = nullptr;
    const ORVEX_RESULT result =
        engine->slots->ScanStream(engine, "", &TAVREL_IID_ORVEXSTREAM2, stream.abi(),
                                  &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    if (results != nullptr) {
        static_cast<OrvexEnumerator*>(results)->slots->Release(
            static_cast<OrvexEnumerator*>(results));
    }
    ::close(fd);
    return result;
}

void writeRandomFile(const std::string& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) {
            word = random();
        }
        const std::size_t chunk = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
        written += chunk;
    }
}

// Best wall time of sha256sum over the file, in seconds; negative when it cannot run.
double sha256sumSeconds(const std::string& path) {
    double best = -1;
    for (int i = 0; i < kRepeats; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char program[] = "sha256sum";
        std::string file = path;
        char* argv[] = {program, file.data(), nullptr};
        pid_t pid = 0;
        const auto start = Clock::now();
        const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
            return -1;
        }
        const double seconds = secondsSince(start);
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

double bestScanSeconds(OrvexEngine* engine, const std::string& path, ORVEX_RESULT* result) {
    double best = -1;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = Clock::now();
        *result = scanFile(engine, path);
        const double seconds = secondsSince(start);
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace

int main() {
    char pattern[] = "/tmp/orvex-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    std::string error;
    if (!orvex::dataset::writeDataSet(benchmarkData(0), root, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    OrvexEngine* engine = orvex::testhost::createEngine();
    const long before = residentKiB();
    const auto loadStart = Clock::now();
    const ORVEX_RESULT loaded = engine->slots->LoadVirusData(engine);
    const double loadSeconds = secondsSince(loadStart);
    const long after = residentKiB();
    std::printf("data load: %d hash + %d pattern signatures, result 0x%08x, %.1f ms, "
                "resident memory +%ld KiB (%ld KiB in all)\n",
                kHashSignatures, kPatternSignatures, static_cast<unsigned>(loaded),
                loadSeconds * 1000, after - before, after);

    const std::string large = root + "/random.bin";
    writeRandomFile(large, kLargeFileSize, 7);
    ORVEX_RESULT result = 0;
    const double engineSeconds = bestScanSeconds(engine, large, &result);
    const double shaSeconds = sha256sumSeconds(large);
    const double megabytes = kLargeFileSize / 1e6;
    std::printf("stream scan of 100 MB of random bytes: %.0f MB/s (result 0x%08x)\n",
                megabytes / engineSeconds, static_cast<unsigned>(result));
    if (shaSeconds > 0) {
        std::printf("sha256sum of the same file: %.0f MB/s; engine/sha256sum = %.2f (needs >= "
                    "0.50)\n",
                    megabytes / shaSeconds, shaSeconds / engineSeconds);
    }

    // A hash signature of the file's own size makes the engine hash every byte.
    if (!orvex::dataset::writeDataSet(benchmarkData(kLargeFileSize), root, &error) ||
        engine->slots->LoadVirusData(engine) < 0) {
        std::fprintf(stderr, "reload failed\n");
        return 1;
    }
    const double hashingSeconds = bestScanSeconds(engine, large, &result);
    std::printf("same scan, hashing the whole file: %.0f MB/s", megabytes / hashingSeconds);
    if (shaSeconds > 0) {
        std::printf("; engine/sha256sum = %.2f", shaSeconds / hashingSeconds);
    }
    std::printf("\n");

    const std::string folder = root + "/small";
    std::filesystem::create_directories(folder);
    std::mt19937_64 sizes(3);
    std::vector<std::string> paths;
    std::uint64_t smallBytes = 0;
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::size_t size = 512 + sizes() % (16 * 1024);
        paths.push_back(folder + "/" + std::to_string(i));
        writeRandomFile(paths.back(), size, static_cast<std::uint64_t>(i));
        smallBytes += size;
    }
    const auto smallStart = Clock::now();
    int threats = 0;
    for (const std::string& path : paths) {
        threats += scanFile(engine, path) == ORVEX_S_THREAT ? 1 : 0;
    }
    const double smallSeconds = secondsSince(smallStart);
    std::printf("%d small files (%.1f MB, 0.5 to 16.5 KB each): %.0f files/s (%d threats)\n",
                kSmallFiles, smallBytes / 1e6, kSmallFiles / smallSeconds, threats);

    engine->slots->Release(engine);
    std::filesystem::remove_all(root);
    return 0;
}
