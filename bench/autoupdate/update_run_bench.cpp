// One update run of the real daemon against its floor, for a package carrying one large payload
// file fetched from the loopback server, checked and installed by Fitwell:
// - the download (the Downloading state) against one curl of every file the server holds;
// - the installation (the Installing state: the copy from the restart folder, the signature,
//   chain and digest checks, Fitwell) against `cp` of those files plus `openssl dgst -sha256`;
// - the whole run (UpdateNow to Updated) against the curl, the `openssl dgst -sha256` and the
//   manifest's signature and chain checks.
// Beside them, the two costs our run has and the floor does not: the transfer MAC of every file
// (one chain of a 64-bit block cipher, every block waiting for the one before: the download
// checks it as the bytes come, so it ends no sooner), and the flush to disk of the copied files
// (Fitwell makes what it installs durable before it renames it in; cp does not).
// Rounds alternate ours and the floor, unpinned and then pinned (every thread of the daemons,
// the server and the tools on two processors); each line is the median of its rounds. The load
// average before and after says how busy the machine was.
// Root only (the daemon and Fitwell run as root), in a network namespace of its own.
//
// Usage: update_run_bench [MiB, default 100] [rounds, default 5]
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/install/gw_install.h"
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/testsupport/test_pki.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "autoupdate/verify/verification_tool.h"
#include "bench/autoupdate/daemon_run.h"
#include "clients/autoupdate/update_client.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavrel::autoupdate;
using namespace tavrel::autoupdate::bench;

struct Sample {
    double download = 0;
    double installation = 0;
    double whole = 0;
    double mac = 0;   // the floor only: the transfer MAC of the fetched files
    double flush = 0; // the floor only: fsync of the copied files
};

struct Medians {
    Sample ours;
    Sample floor;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Sample medianOf(const std::vector<Sample>& samples) {
    std::vector<double> download;
    std::vector<double> installation;
    std::vector<double> whole;
    std::vector<double> mac;
    std::vector<double> flush;
    for (const Sample& sample : samples) {
        download.push_back(sample.download);
        installation.push_back(sample.installation);
        whole.push_back(sample.whole);
        mac.push_back(sample.mac);
        flush.push_back(sample.flush);
    }
    return {median(download), median(installation), median(whole), median(mac), median(flush)};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Puts every thread of each process on the processors of `set` (threads made later inherit it
// from their maker).
void placeThreads(const std::vector<pid_t>& processes, const cpu_set_t& set) {
    for (const pid_t process : processes) {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        std::error_code failure;
        for (const auto& task : fs::directory_iterator(tasks, failure)) {
            sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
        }
    }
}

std::string urlPath(const std::string& relative) {
    std::string encoded;
    for (const char c : relative) {
        encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    return encoded;
}

// The floor's tools on the files the server holds.
class Floor {
  public:
    Floor(const std::string& root, const std::string& served, const std::string& origin,
          const std::string& cid)
        : root_(root), served_(served + "/" + cid) {
        for (const auto& entry : fs::recursive_directory_iterator(served)) {
            if (entry.is_regular_file()) {
                urls_.push_back(origin + "/" +
                                urlPath(entry.path().lexically_relative(served).generic_string()));
            }
        }
    }

    std::size_t files() const { return urls_.size(); }

    bool round(Sample& sample) {
        const std::string fetched = root_ + "/floor";
        const std::string copied = root_ + "/floor-copy";
        fs::remove_all(fetched);
        fs::remove_all(copied);
        fs::create_directories(fetched);
        fs::create_directories(copied);
        std::vector<std::string> curl{"/usr/bin/curl", "-s", "-f"};
        std::vector<std::string> digest{"/usr/bin/openssl", "dgst", "-sha256"};
        std::vector<std::string> copy{"/bin/cp"};
        std::vector<std::string> flush{"/bin/sync"};
        for (std::size_t index = 0; index < urls_.size(); ++index) {
            const std::string file = fetched + "/" + std::to_string(index);
            curl.insert(curl.end(), {"-o", file, urls_[index]});
            digest.push_back(file);
            copy.push_back(file);
            flush.push_back(copied + "/" + std::to_string(index));
        }
        copy.push_back(copied);
        const auto start = Clock::now();
        bool ok = run(curl);
        const auto fetchedAt = Clock::now();
        ok = run(digest) && ok;
        const auto digestedAt = Clock::now();
        ok = checkSignature() && ok;
        const auto checkedAt = Clock::now();
        ok = run(copy) && ok;
        const auto copiedAt = Clock::now();
        ok = run(flush) && ok;
        sample.flush = seconds(Clock::now() - copiedAt);
        ok = macOfEvery(fetched, sample.mac) && ok;
        sample.download = seconds(fetchedAt - start);
        sample.installation = seconds(copiedAt - checkedAt) + seconds(digestedAt - fetchedAt);
        sample.whole = seconds(checkedAt - start);
        return ok;
    }

  private:
    // The transfer MAC of each fetched file, read whole first so that only the chain is timed.
    bool macOfEvery(const std::string& folder, double& spent) const {
        spent = 0;
        const tavrel::kbq_key key = tavrel::transferMACKey();
        for (std::size_t index = 0; index < urls_.size(); ++index) {
            std::ifstream in(folder + "/" + std::to_string(index), std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            if (!in.eof() && in.fail()) {
                return false;
            }
            const auto start = Clock::now();
            volatile std::uint32_t mac = tavrel::kbqmaa_of(key, bytes);
            (void)mac;
            spent += seconds(Clock::now() - start);
        }
        return true;
    }

    // The signature and chain checks of the manifest (its file digests are the dgst above).
    bool checkSignature() const {
        const std::string product = root_ + std::string(tavrel::paths::kProductDir) + "/";
        try {
            tavrel::VerificationTool::verify manifest;
            manifest.open(served_ + "/" + std::string(tavrel::kManifestName),
                          product + std::string(tavrel::kTrustAnchorName),
                          product + std::string(tavrel::kRevocationListName));
            return manifest.files_begin() != manifest.files_end();
        } catch (...) {
            return false;
        }
    }

    std::string root_;
    std::string served_;
    std::vector<std::string> urls_;
};

// One run of the daemon from a state that makes it fetch every file again.
bool ourRound(const std::string& root, Sample& sample) {
    for (const char* folder : {kGWCatalogueCache, kGWRestartFolder}) {
        std::error_code failure;
        fs::remove_all(root + folder, failure);
    }
    const RunTimes times = timeOneRun(120s);
    sample.download =
        times.spent.count(kGWStateDownloading) != 0 ? times.spent.at(kGWStateDownloading) : 0;
    sample.installation =
        times.spent.count(kGWStateInstalling) != 0 ? times.spent.at(kGWStateInstalling) : 0;
    sample.whole = times.whole;
    return times.ready && times.finalState == kGWStateUpdated && sample.download > 0;
}

void printMedians(const char* title, const Medians& medians) {
    const auto line = [](const char* name, double ours, double floor) {
        std::printf("    %-14s %8.3f s %8.3f s %7.2fx\n", name, ours, floor,
                    floor > 0 ? ours / floor : 0);
    };
    std::printf("  %s\n    %-14s %10s %10s %8s\n", title, "", "ours", "floor", "ratio");
    line("download", medians.ours.download, medians.floor.download);
    line("installation", medians.ours.installation, medians.floor.installation);
    line("whole run", medians.ours.whole, medians.floor.whole);
    std::printf(
        "    what the floor leaves out: the transfer MAC %.3f s, fsync of the copies %.3f s\n",
        medians.floor.mac, medians.floor.flush);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (geteuid() != 0) {
        std::fprintf(stderr, "update_run_bench: root only\n");
        return 1;
    }
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip route add default dev lo") != 0) {
        std::fprintf(stderr, "update_run_bench: no network namespace of its own\n");
        return 1;
    }
    const std::string root = makeBenchRoot("/tmp/tvu.XXXXXX");
    if (root.empty()) {
        return 1;
    }
    const std::string product = root + "/Library/Tavrel Anti-Virus";
    const std::string payloadFile = payloadFolder(root) + "/data.bin";
    {
        std::vector<char> block(1 << 20);
        std::ofstream out(payloadFile, std::ios::binary);
        for (std::size_t index = 0; index < mebibytes; ++index) {
            for (std::size_t at = 0; at < block.size(); at += 512) {
                block[at] = static_cast<char>(index * 31 + at / 512);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const tavrel::updatetest::TestPki pki;
    tavrel::updatetest::RepositoryRecipe recipe;
    recipe.payloadFolder = root + "/payload";
    const tavrel::updatetest::PackageBuilder builder(pki, recipe);
    std::string error;
    if (!builder.writeRepository(root + "/served", &error) ||
        !builder.writeInstallation(root, &error)) {
        std::fprintf(stderr, "update_run_bench: %s\n", error.c_str());
        return 1;
    }
    fs::copy(TAVREL_AUTOUPDATE_BUNDLE, product + "/TavrelAutoUpdate.app",
             fs::copy_options::recursive);
    tavrel::updateserver::UpdateTestServer server({.folder = root + "/served"});
    if (!server.start(&error)) {
        std::fprintf(stderr, "update_run_bench: %s\n", error.c_str());
        return 1;
    }
    writeFile(root + "/Library/Preferences/com.tavrel.dzr.plist",
              "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
              "<key>PrimaryServerURL</key><string>" +
                  server.origin() +
                  "/</string><key>PrimaryServerProxy</key><integer>2</integer>"
                  "<key>UpdateInterval</key><integer>0</integer></dict></plist>");

    const std::string log = root + "/daemons.log";
    const pid_t settings = spawn({TAVREL_CONFIGD}, log);
    const pid_t daemon = spawn({TAVREL_AUTOUPDATE}, log);
    Floor floor(root, root + "/served", server.origin(), recipe.cid);
    cpu_set_t everywhere;
    sched_getaffinity(0, sizeof everywhere, &everywhere);
    cpu_set_t two;
    CPU_ZERO(&two);
    std::vector<int> chosen;
    for (int cpu = 0; cpu < CPU_SETSIZE && chosen.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &everywhere)) {
            CPU_SET(cpu, &two);
            chosen.push_back(cpu);
        }
    }
    const std::string loadBefore = loadAverage();
    bool ok = true;
    std::map<bool, Medians> results;
    for (const bool pinned : {false, true}) {
        placeThreads({getpid(), daemon, settings}, pinned ? two : everywhere);
        std::vector<Sample> ours;
        std::vector<Sample> floors;
        for (int index = 0; index < rounds && ok; ++index) {
            Sample mine;
            Sample tools;
            // The order alternates, so that neither side always follows the other's writes.
            if (index % 2 == 0) {
                ok = ourRound(root, mine) && floor.round(tools);
            } else {
                ok = floor.round(tools) && ourRound(root, mine);
            }
            ours.push_back(mine);
            floors.push_back(tools);
        }
        results[pinned] = {medianOf(ours), medianOf(floors)};
    }
    const std::string loadAfter = loadAverage();
    if (ok) {
        std::printf("update run of a %zu MiB package (%zu files served), %d rounds each, "
                    "ours and the floor alternated; medians\n",
                    mebibytes, floor.files(), rounds);
        std::printf("  load average before %s, after %s, on %ld processors\n", loadBefore.c_str(),
                    loadAfter.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("  floor: download = curl of every file; installation = cp + openssl dgst "
                    "-sha256; whole run = curl + openssl dgst -sha256 + signature and chain\n");
        printMedians("unpinned", results[false]);
        const std::string pinnedTitle = "pinned to processors " + std::to_string(chosen.front()) +
                                        "," + std::to_string(chosen.back());
        printMedians(pinnedTitle.c_str(), results[true]);
    } else {
        std::fprintf(stderr, "update_run_bench: a round failed; see %s\n", log.c_str());
    }
    const int result = ok ? 0 : 1;
    for (const pid_t pid : {daemon, settings}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    server.stop();
    if (result == 0) {
        fs::remove_all(root);
    }
    return result;
}
