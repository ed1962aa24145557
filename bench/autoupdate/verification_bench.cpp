// The update checks against their floors, in one run on the same bytes:
// - kbqmaa in MB/s against OpenSSL's SHA-256 over the same buffer;
// - reading two 100,000-entry catalogues and comparing them, against std::sort of the same
//   200,000 entries in entry order;
// - gw_verify_package of a 50 MB, 500-file package against the sha256sum floor over the same
//   files plus `openssl verify` of the signer's chain with its revocation lists (target: within
//   1.2 times).
// Best of several rounds; the machine is shared, so figures are noisy.
#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "bench/support/sha256sum_floor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <openssl/evp.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

// Keeps the shortest round, since load from other processes mostly adds time. The starting -1
// marks that no round has run yet, and is what comes back if `rounds` is zero.
double bestSeconds(int rounds, const std::function<void()>& work) {
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

// Runs both algorithms over one buffer in memory, so neither figure includes disk reads.
void macAgainstSha256() {
    std::vector<std::uint8_t> buffer(std::size_t{64} << 20);
    // A fixed seed makes the buffer the same in every run, so results can be compared between
    // builds.
    std::mt19937 random(1);
    std::generate(buffer.begin(), buffer.end(),
                  [&] { return static_cast<std::uint8_t>(random()); });
    const kbq_key key = *parseTransferMACKey(kDefaultTransferMACKey);
    // Being volatile, it forces each round's MAC to be used; otherwise the optimiser could drop a
    // computation whose result nobody reads.
    volatile std::uint32_t sink = 0;
    const double mac = bestSeconds(5, [&] { sink = sink + kbqmaa_of(key, buffer); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const double sha = bestSeconds(5, [&] {
        EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
    });
    // Decimal megabytes: the 64 MiB buffer is 67,108,864 bytes, so a round of 0.1 s prints as 671
    // MB/s.
    const double megabytes = static_cast<double>(buffer.size()) / 1e6;
    std::printf("kbqmaa: %.0f MB/s; OpenSSL SHA-256: %.0f MB/s (64 MiB buffer)\n", megabytes / mac,
                megabytes / sha);
}

// Writes two catalogues that differ in 1,000 macs, then times reading and comparing them against
// sorting the same entries held in memory. A last, much slower pass gives the cost of searching
// without any order.
void catalogues(const std::string& folder) {
    constexpr int kEntries = 100000;
    const kbq_key key = *parseTransferMACKey(kDefaultTransferMACKey);
    std::mt19937 random(2);
    updatetest::CatalogueWriter a;
    updatetest::CatalogueWriter b;
    std::vector<FileEntry> all;
    for (int i = 0; i < kEntries; ++i) {
        char path[64];
        // The running number makes each path unique even when the random folder repeats.
        std::snprintf(path, sizeof path, "Contents\\Folder%03u\\File%06d.dat",
                      static_cast<unsigned>(random() % 500), i);
        const std::uint32_t size = random();
        const std::uint32_t mac = random();
        // One entry in a hundred changed on the newer side.
        const std::uint32_t newerMac = i % 100 == 0 ? mac + 1 : mac;
        // Both sides get the same path and size, so a changed entry differs in its mac alone.
        a.addRecord(path, size, mac);
        b.addRecord(path, size, newerMac);
        std::string slashed = path;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        // Both sides' entries go into one list: 200,000 in all, where each of the 99,000 unchanged
        // files appears twice with identical values.
        all.push_back({slashed, static_cast<std::int32_t>(size), static_cast<std::int32_t>(mac)});
        all.push_back(
            {slashed, static_cast<std::int32_t>(size), static_cast<std::int32_t>(newerMac)});
    }
    // The loop above pushes the two versions of a file next to each other; shuffling breaks up
    // those pairs, so std::sort starts from unordered input.
    std::shuffle(all.begin(), all.end(), random);
    const std::string pathA = folder + "/a.cat";
    const std::string pathB = folder + "/b.cat";
    updatetest::writeWholeFile(pathA, a.bytes(key));
    updatetest::writeWholeFile(pathB, b.bytes(key));
    const std::vector<std::string> guids = {std::string(updatetest::kTestProductGuid)};
    std::size_t changed = 0;
    // The sets are declared inside the lambda so that each round fills them from empty; reusing
    // them would make later rounds measure something else.
    const double reading = bestSeconds(5, [&] {
        EntrySet setA;
        EntrySet setB;
        EntrySet found;
        EntrySet missing;
        std::uint32_t checkError = 0;
        gw_cidsync_catalog(pathA, guids, setA, nullptr, checkError);
        gw_cidsync_catalog(pathB, guids, setB, nullptr, checkError);
        // The newer set goes first, and the size of `missing` is reported as the number changed;
        // the 1,000 altered macs are the figure to expect.
        gw_cidsync_compare(setB, setA, found, missing);
        changed = missing.size();
    });
    const double sorting = bestSeconds(5, [&] {
        // Each round sorts a new copy, because sorting `all` itself would hand later rounds input
        // already in order. The copying is part of the measured time.
        std::vector<FileEntry> copy = all;
        std::sort(copy.begin(), copy.end(), [](const FileEntry& x, const FileEntry& y) {
            return gw_cidsync_comparision(x, y) < 0;
        });
    });
    std::printf("two 100,000-entry catalogues read and compared: %.1f ms (%zu changed); std::sort "
                "of their 200,000 entries: %.1f ms; ratio %.2f\n",
                reading * 1e3, changed, sorting * 1e3, reading / sorting);
    // For scale: membership by a linear pass over the other set, as a binary heap answers it,
    // for 1,000 of the entries; the whole compare is 100 times that.
    std::vector<FileEntry> other(all.begin(), all.begin() + kEntries);
    // Printed below, which also keeps the search from being optimised away. The probes come from
    // the half of the shuffled list that `other` leaves out, so roughly half of them find their
    // twin there; a hit stops early, a miss walks all 100,000.
    std::size_t found = 0;
    const double linear = bestSeconds(1, [&] {
        for (int i = 0; i < 1000; ++i) {
            found += std::any_of(other.begin(), other.end(), [&](const FileEntry& candidate) {
                return gw_cidsync_comparision(candidate, all[kEntries + i]) == 0;
            });
        }
    });
    std::printf("linear membership for 1,000 entries against 100,000: %.1f ms (%zu found); the "
                "whole compare that way: about %.0f s\n",
                linear * 1e3, found, linear * kEntries / 1000);
}

// Times a whole child process, from spawn to exit. The arguments are taken by value because argv
// needs writable strings that outlive every spawn.
double spawnSeconds(std::vector<std::string> arguments, int rounds) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // The argument array must end in a null pointer, which is how the spawned program finds its
    // end.
    argv.push_back(nullptr);
    return bestSeconds(rounds, [&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output to /dev/null so that it does not mix with the figures;
        // its error messages still show.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int status = 0;
        // A non-zero status covers both a failing exit code and death by a signal. Either is
        // reported on stderr, and the round's time is still counted.
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || status != 0) {
            std::fprintf(stderr, "%s failed\n", argv[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
    });
}

// Builds a signed package and its trust files, times gw_verify_package on it, then times the
// command-line tools on the same material.
void package(const std::string& folder) {
    constexpr int kPayloadFiles = 497; // with Info.plist and the engine's two data files: 500
    // 100,000 bytes a file, so the 497 payload files make 49.7 MB before the package's own files
    // are added.
    constexpr std::size_t kFileBytes = 50'000'000 / 500;
    const std::string payload = folder + "/payload";
    fs::create_directories(payload);
    std::mt19937 random(3);
    std::string content(kFileBytes, '\0');
    for (int i = 0; i < kPayloadFiles; ++i) {
        std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
        updatetest::writeWholeFile(payload + "/file" + std::to_string(i), content);
    }
    const updatetest::TestPki pki;
    updatetest::RepositoryRecipe recipe;
    recipe.payloadFolder = payload;
    const std::string cid = folder + "/CID";
    const std::string install = folder + "/install";
    fs::create_directories(install);
    std::string error;
    // The trust files go into the install folder, which is both what gw_verify_package is given
    // and where the openssl command below finds its root certificate and revocation list.
    if (!updatetest::PackageBuilder(pki, recipe).writePackage(cid, &error) ||
        !pki.writeTrustFiles(install)) {
        std::fprintf(stderr, "package: %s\n", error.c_str());
        return;
    }
    std::vector<std::string> files;
    std::uint64_t bytes = 0;
    // Lists what was really written under the installer package, so the count and size printed
    // come from disk and not from the constants above.
    for (const auto& entry :
         fs::recursive_directory_iterator(cid + "/" + std::string(kInstallerPackage))) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().string());
            bytes += entry.file_size();
        }
    }
    // Kept from the last round and printed, so that a reader can see what the check answered
    // beside its time.
    int answer = 0;
    const double verifying =
        bestSeconds(5, [&] { answer = gw_verify_package(cid.c_str(), install.c_str()); });
    const double sha256sum = bench::sha256sumSeconds(files, 5);
    // The openssl command reads certificates from files, so the signer and the intermediate are
    // written out first, outside the timing.
    updatetest::writeWholeFile(folder + "/signer.pem",
                               pki.signer(updatetest::SignerKind::Good).pem());
    updatetest::writeWholeFile(folder + "/intermediate.pem", pki.intermediate().pem());
    // The intermediate is passed as untrusted, so the chain has to reach the root given by
    // -CAfile; -crl_check_all looks up revocation for the whole chain and not just the signer.
    const double opensslVerify =
        spawnSeconds({"openssl", "verify", "-CAfile", install + "/tv_rootca.crt", "-untrusted",
                      folder + "/intermediate.pem", "-crl_check_all", "-CRLfile",
                      install + "/tv.crl", folder + "/signer.pem"},
                     5);
    // Adds two separately measured best times. A check of 60 ms over a floor of 50 ms gives 1.20,
    // just on the target.
    const double floor = sha256sum + opensslVerify;
    std::printf("gw_verify_package of %zu files, %.1f MB: %.1f ms (answer %d); sha256sum %.1f ms + "
                "openssl verify %.1f ms = %.1f ms; ratio %.2f (target 1.2)\n",
                files.size(), static_cast<double>(bytes) / 1e6, verifying * 1e3, answer,
                sha256sum * 1e3, opensslVerify * 1e3, floor * 1e3, verifying / floor);
}

} // namespace

// The exit status does not reflect the measurements: the ratios are printed for a person to judge,
// and 1 is returned only when the temporary folder cannot be made.
int main() {
    char folder[] = "/tmp/tv-updatebench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    macAgainstSha256();
    catalogues(folder);
    package(folder);
    // With an error code passed in, a failed clean-up does not throw after the results are already
    // out.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
