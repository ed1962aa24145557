// Update transfers against the usual tools, over loopback: gw_url_get of one large file (with and
// without the integrity check) against `curl -o` of the same URL, and gw_url_get's file copy
// against `cp`, with the peak resident size of this process during each of our transfers. Runs
// everything unpinned, then again pinned to two CPUs (a child of itself), in one run.
//
// Usage: transfer_bench [MiB, default 1024]
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/url/gw_url.h"
#include "bench/support/pinned_runs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Writing 5 here makes the kernel lower the process's peak resident size to its present size.
// Without it each transfer would report the highest peak of all those before it.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The number follows the six characters of "VmHWM:", and atol skips the blanks between them. -1
// means the line was not found, and report then prints no peak.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

struct Figure {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// The clock is read before the peak, so that parsing /proc is not counted. The transfers passed in
// delete their result themselves, which puts that deletion inside the time for ours and for the
// peers alike.
template <typename Transfer> Figure measure(Transfer transfer) {
    resetPeak();
    const auto started = Clock::now();
    Figure figure;
    figure.ok = transfer();
    figure.seconds = seconds(Clock::now() - started);
    figure.peakKiB = peakKiB();
    return figure;
}

// With a peer, the ratio is its time over ours, so above 1 is faster: 2.0 s against a peer's 3.0 s
// prints 1.50x, and 1024 MiB in 2.0 s prints 512.0 MiB/s.
void report(const char* name, const Figure& figure, double mebibytes, const Figure* peer) {
    std::printf("  %-34s %7.2f s %8.1f MiB/s", name, figure.seconds, mebibytes / figure.seconds);
    if (figure.peakKiB > 0) {
        std::printf("  peak %6ld KiB", figure.peakKiB);
    }
    if (peer != nullptr) {
        std::printf("  %.2fx of the peer", peer->seconds / figure.seconds);
    }
    std::printf("%s\n", figure.ok ? "" : "  FAILED");
}

int measureAll(std::size_t mebibytes, const char* label) {
    char pattern[] = "/tmp/tvb.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string root = pattern;
    setenv("TAVREL_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/served");
    const std::string source = root + "/served/big";
    tavrel::kbqmaa_context mac;
    // The MAC is fed the same blocks as they are written, which saves reading the file again; the
    // two must stay in step or the checked transfer would be given a wrong expectation.
    tavrel::kbqmaa_init(mac, tavrel::transferMACKey());
    {
        std::vector<std::uint8_t> block(1 << 20);
        std::ofstream out(source, std::ios::binary);
        for (std::size_t index = 0; index < mebibytes; ++index) {
            for (std::size_t at = 0; at < block.size(); at += 4096) {
                // As at is a multiple of 4096, only index survives the cast to a byte: block 300
                // carries 44 at the start of each 4096 bytes and zeros elsewhere.
                block[at] = static_cast<std::uint8_t>(index + at);
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
            tavrel::kbqmaa_buffer(mac, block);
        }
    }
    const std::uint32_t expectedMAC = tavrel::kbqmaa_finalise32(mac);
    // The size is 32 bits wide, which holds up to 4095 MiB; the default of 1024 gives 1073741824.
    const auto size = static_cast<std::uint32_t>(mebibytes << 20);

    tavrel::updateserver::UpdateTestServer server({.folder = root + "/served"});
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", error.c_str());
        return 1;
    }
    const std::string url = server.origin() + "/big";
    const std::string destination = root + "/fetched";
    const std::string destinationURL = tavrel::autoupdate::gw_url_file_url(destination, false);
    // Every transfer writes to the same destination and removes it afterwards, so each one creates
    // its file anew. The outcome is dropped; only the return code decides success.
    auto get = [&](const std::string& from, std::uint8_t http, std::uint32_t checkMAC,
                   std::uint32_t checkSize) {
        tavrel::autoupdate::GWUrlOutcome outcome;
        const bool ok = tavrel::autoupdate::gw_url_get({.source = from,
                                                        .destination = destinationURL,
                                                        .http = http != 0,
                                                        .expectedMAC = checkMAC,
                                                        .expectedSize = checkSize},
                                                       outcome) == 0;
        std::filesystem::remove(destination);
        return ok;
    };
    const double amount = static_cast<double>(mebibytes);
    std::printf("%s (%zu MiB)\n", label, mebibytes);
    const Figure curl = measure([&] {
        const bool ok = tavrel::bench::runProgram({"/usr/bin/curl", "-s", "-o", destination, url});
        std::filesystem::remove(destination);
        return ok;
    });
    // The same URL twice: once with the MAC and size computed above, once with zeros for both, so
    // the difference between the two is the cost of the check.
    const Figure checked = measure([&] { return get(url, 1, expectedMAC, size); });
    const Figure unchecked = measure([&] { return get(url, 1, 0, 0); });
    const Figure cp = measure([&] {
        const bool ok = tavrel::bench::runProgram({"/usr/bin/cp", source, destination});
        std::filesystem::remove(destination);
        return ok;
    });
    const std::string sourceURL = tavrel::autoupdate::gw_url_file_url(source, false);
    const Figure copy = measure([&] { return get(sourceURL, 0, 0, 0); });
    // The peak is read from this process's own status and says nothing about the curl and cp
    // programs, so it is cleared to keep it out of their lines.
    Figure curlNoPeak = curl;
    curlNoPeak.peakKiB = 0;
    Figure cpNoPeak = cp;
    cpNoPeak.peakKiB = 0;
    report("curl -o", curlNoPeak, amount, nullptr);
    report("gw_url_get HTTP with the MAC", checked, amount, &curl);
    report("gw_url_get HTTP without the MAC", unchecked, amount, &curl);
    report("cp", cpNoPeak, amount, nullptr);
    report("gw_url_get file copy", copy, amount, &cp);
    server.stop();
    std::filesystem::remove_all(root);
    // A failed curl or cp shows as FAILED in its line but leaves the exit status alone, which
    // follows our three transfers.
    return checked.ok && unchecked.ok && copy.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::measureUnpinnedThenPinned(
        argc, argv, [](const char* label, const std::vector<std::string>& arguments) {
            // The size is the first of the arguments handed to this callback, so the program's
            // name is not among them.
            const std::size_t mebibytes =
                arguments.empty() ? 1024 : std::strtoul(arguments[0].c_str(), nullptr, 10);
            return measureAll(mebibytes, label);
        });
}
