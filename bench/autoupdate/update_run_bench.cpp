// One update run of the real daemon against the usual tools: UpdateNow to Updated for a package
// carrying one large payload file, fetched from the loopback server, checked, and installed by
// Fitwell, with the share of each state the run passes through; against `curl -o` of the same
// file from the same server, `openssl dgst -sha256` of it and `cp` of it, one after the other.
// Root only (the daemon and Fitwell run as root), in a network namespace of its own.
//
// Usage: update_run_bench [MiB, default 50]
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/testsupport/test_pki.h"
#include "bench/autoupdate/daemon_run.h"
#include "clients/autoupdate/update_client.h"
#include "platform/plist/atomic_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavrel::autoupdate;
using namespace tavrel::autoupdate::bench;

} // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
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
    const RunTimes times = timeOneRun(120s);
    int result = 1;
    if (times.ready) {
        const std::int32_t state = times.finalState;
        const double whole = times.whole;
        const std::map<std::int32_t, double>& share = times.spent;
        const std::string fetched = root + "/fetched.bin";
        const std::string url = server.origin() + "/" + recipe.cid +
                                "/Contents/Packages/TavrelAV.mpkg/Contents/Payload/Library/"
                                "Tavrel%20Anti-Virus/Bench/data.bin";
        const auto curlStart = Clock::now();
        const bool curl = run({"/usr/bin/curl", "-s", "-f", "-o", fetched, url});
        const double curlSeconds = seconds(Clock::now() - curlStart);
        const auto digestStart = Clock::now();
        const bool digest = run({"/usr/bin/openssl", "dgst", "-sha256", fetched});
        const double digestSeconds = seconds(Clock::now() - digestStart);
        const auto copyStart = Clock::now();
        const bool copy = run({"/bin/cp", fetched, root + "/copied.bin"});
        const double copySeconds = seconds(Clock::now() - copyStart);
        const double tools = curlSeconds + digestSeconds + copySeconds;
        std::printf("update run of a %zu MiB package (final state %d)\n", mebibytes, state);
        std::printf("  UpdateNow to Updated               %7.3f s\n", whole);
        const std::map<std::int32_t, const char*> names{{kGWStateUpToDate, "request to Checking"},
                                                        {kGWStateChecking, "Checking"},
                                                        {kGWStateDownloading, "Downloading"},
                                                        {kGWStateInstalling, "Installing"}};
        for (const auto& [passed, time] : share) {
            const auto name = names.find(passed);
            std::printf("    %-32s %7.3f s  %5.1f%%\n",
                        name == names.end() ? "other" : name->second, time, 100 * time / whole);
        }
        std::printf("  curl -o                            %7.3f s%s\n", curlSeconds,
                    curl ? "" : "  FAILED");
        std::printf("  openssl dgst -sha256               %7.3f s%s\n", digestSeconds,
                    digest ? "" : "  FAILED");
        std::printf("  cp                                 %7.3f s%s\n", copySeconds,
                    copy ? "" : "  FAILED");
        std::printf("  the three tools                    %7.3f s; the run takes %.2fx\n", tools,
                    whole / tools);
        result = state == kGWStateUpdated && curl && digest && copy ? 0 : 1;
    } else {
        std::fprintf(stderr, "update_run_bench: the daemon did not become ready; see %s\n",
                     log.c_str());
    }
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
