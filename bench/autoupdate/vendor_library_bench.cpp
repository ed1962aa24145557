// The update library stand-in's download against Debian's curl, over loopback: a vendor
// repository of 50 MiB in 500 files, fetched by downloadUpdate (index, SHA-256 of every file,
// one kept-alive connection) and by one curl process fetching the same 500 URLs over its one
// kept-alive connection. Each is timed nine times, the two alternating (the machine is shared),
// and the median reported. Runs unpinned, then again pinned to two CPUs (a child of itself), in one
// run.
//
// Usage: vendor_library_bench [files, default 500] [MiB, default 50]
#include "autoupdate/testserver/update_test_server.h"
#include "bench/support/pinned_runs.h"
#include "outside/fmq/fmq_index.h"
#include "outside/fmq/updater_wrapper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Odd on purpose of median(), which takes the middle of the sorted timings without averaging two;
// with 9 rounds that is index 4.
constexpr int kRounds = 9;

// One contender: its destination (cleaned up, untimed, before each round), its transfer and its
// timings.
struct Contender {
    std::string destination;
    std::function<bool()> transfer;
    std::vector<double> rounds{};
    // Latched: one failed transfer leaves it false for the rest of the run, whatever later rounds
    // do.
    bool ok = true;

    // The old destination is deleted before the clock starts, so every transfer writes into an
    // absent folder and the deletion costs it nothing. transfer() stands left of && so that it
    // still runs after an earlier failure; swapped, later rounds would record almost no time.
    void round() {
        fs::remove_all(destination);
        const auto started = Clock::now();
        ok = transfer() && ok;
        rounds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    // Sorts the timings in place, so their round order is lost, and needs at least one round to
    // have run.
    double median() {
        std::sort(rounds.begin(), rounds.end());
        return rounds[rounds.size() / 2];
    }
};

// The rounds of the two alternate, first one then the other leading, so that the shared machine's
// load weighs on both alike.
void alternate(Contender& first, Contender& second) {
    for (int round = 0; round < kRounds; ++round) {
        // Even rounds let `first` lead: over nine rounds it leads five times and `second` four.
        Contender& leading = round % 2 == 0 ? first : second;
        Contender& following = round % 2 == 0 ? second : first;
        leading.round();
        following.round();
    }
}

// Builds the repository on disk, serves it, times both contenders and prints their medians.
// `files` must not be zero, since it divides the total size; main's callback rejects zero before
// calling.
int measureAll(std::size_t files, std::size_t mebibytes, const char* label) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tvv.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string root = pattern;
    setenv("TAVREL_ROOT", root.c_str(), 1);
    const std::string folder = root + "/served/P-1/RECOMMENDED";
    // Rounds down: 50 MiB in 500 files is 52,428,800 / 500 = 104,857 bytes each, 300 bytes short
    // in total.
    const std::size_t fileSize = (mebibytes << 20) / files;
    tavrel::fmq::FMQIndex index;
    index.version = "2.0";
    std::vector<std::string> paths;
    std::string bytes(fileSize, '\0');
    for (std::size_t file = 0; file < files; ++file) {
        // One byte in 64 is set and the rest stay zero. The same positions are rewritten for each
        // file, so the shared buffer carries nothing over: file 1 has 31 at offset 0 and 95 at
        // offset 64.
        for (std::size_t at = 0; at < bytes.size(); at += 64) {
            bytes[at] = static_cast<char>(file * 31 + at);
        }
        // Spreads the files over ten folders by the last digit of their number: file 123 becomes
        // d3/f123.
        const std::string path = "d" + std::to_string(file % 10) + "/f" + std::to_string(file);
        fs::create_directories(fs::path(folder + "/" + path).parent_path());
        std::ofstream(folder + "/" + path, std::ios::binary) << bytes;
        tavrel::fmq::FMQIndexEntry entry{path, bytes.size(), {}};
        unsigned int length = 0;
        // Hashes the very buffer just written to disk, so the index entry describes the bytes that
        // the server hands out.
        EVP_Digest(bytes.data(), bytes.size(), entry.sha256.data(), &length, EVP_sha256(), nullptr);
        index.entries.push_back(std::move(entry));
        paths.push_back(path);
    }
    // The index stays out of `paths`, so curl is not asked for it.
    std::ofstream(folder + "/index") << tavrel::fmq::fmq_index_text(index);

    tavrel::updateserver::UpdateTestServer server({.folder = root + "/served"});
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", error.c_str());
        return 1;
    }
    const std::string base = server.origin() + "/P-1/RECOMMENDED/";
    const std::string curlTarget = root + "/curl";
    {
        // The enclosing braces close the stream, which flushes the whole list to disk before curl
        // reads it.
        std::ofstream config(root + "/curl.config");
        for (const std::string& path : paths) {
            config << "url = \"" << base << path << "\"\noutput = \"" << curlTarget << "/" << path
                   << "\"\n";
        }
    }
    // Computed from the rounded file size, so the MiB/s figures count the payload bytes really
    // served.
    const double amount = static_cast<double>(fileSize * files) / (1 << 20);
    std::printf("%s (%zu files, %.1f MiB)\n", label, files, amount);
    // A single process gets every URL through -K, which lets it reuse its connection.
    // --create-dirs is needed because round() has just removed the whole target folder.
    Contender curl{curlTarget, [&] {
                       return tavrel::bench::runProgram({"/usr/bin/curl", "-s", "--fail",
                                                         "--create-dirs", "-K",
                                                         root + "/curl.config"});
                   }};
    // A new wrapper is made inside the timed call, so its setup and the updateAvailable check
    // count towards the library's time. The local version 1.0 is set against the index's 2.0 so
    // that there is an update to fetch.
    Contender library{root + "/CID", [&] {
                          const auto wrapper = tavrel::fmq::UpdaterWrapper::initWithConfiguration(
                              {{tavrel::fmq::kFMQRepository, pl::Value(server.origin() + "/")},
                               {tavrel::fmq::kFMQProductIDs, pl::Value("P-1")},
                               {tavrel::fmq::kFMQAlwaysUse, pl::Value("RECOMMENDED")},
                               {tavrel::fmq::kFMQLocalVersion, pl::Value("1.0")},
                               {tavrel::fmq::kFMQDistributionDirectory, pl::Value(root + "/CID")}});
                          return wrapper->updateAvailable() == tavrel::fmq::kFMQUpdateAvailable &&
                                 wrapper->downloadUpdate() == tavrel::fmq::kFMQSuccess;
                      }};
    alternate(curl, library);
    const double curlSeconds = curl.median();
    const double librarySeconds = library.median();
    const bool curlOk = curl.ok;
    const bool libraryOk = library.ok;
    // Counts both contenders together over all rounds: one connection per transfer would give 18.
    const std::uint64_t connections = server.connectionsAccepted();
    std::printf("  %-40s %7.3f s %8.1f MiB/s%s\n", "curl, one connection", curlSeconds,
                amount / curlSeconds, curlOk ? "" : "  FAILED");
    // The ratio is curl's time over the library's, so above 1 means the library is faster: 0.30 s
    // against 0.40 s prints 0.75x.
    std::printf("  %-40s %7.3f s %8.1f MiB/s  %.2fx of curl%s\n", "downloadUpdate with SHA-256",
                librarySeconds, amount / librarySeconds, curlSeconds / librarySeconds,
                libraryOk ? "" : "  FAILED");
    std::printf("  connections accepted by the server in %d rounds each: %llu\n", kRounds,
                static_cast<unsigned long long>(connections));
    server.stop();
    fs::remove_all(root);
    return curlOk && libraryOk ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::measureUnpinnedThenPinned(
        argc, argv, [](const char* label, const std::vector<std::string>& arguments) {
            const std::size_t files =
                arguments.size() > 0 ? std::strtoul(arguments[0].c_str(), nullptr, 10) : 500;
            const std::size_t mebibytes =
                arguments.size() > 1 ? std::strtoul(arguments[1].c_str(), nullptr, 10) : 50;
            // strtoul gives 0 for text that is not a number, so such arguments end here too,
            // before the division by `files`.
            if (files == 0 || mebibytes == 0) {
                std::fprintf(stderr, "usage: vendor_library_bench [files] [MiB]\n");
                return 2;
            }
            return measureAll(files, mebibytes, label);
        });
}
