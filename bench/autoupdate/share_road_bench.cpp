// The share road of the real daemon against the usual tools, root only:
// - one update run from "smb://127.0.0.1/updates" (a folder of the plain user's, bind-mounted by
//   Hatchway through its share map) whose package carries a tree of MiB megabytes in 16 MiB
//   files: the time the run spends Copying against `cp -r` of the same tree (the target is a
//   ratio of at least 0.8);
// - a Hatchway round trip that reuses the share's mount against `mount --bind` of the folder.
//
// Usage: share_road_bench [MiB, default 1024] [round trips, default 200]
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
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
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

constexpr unsigned kPlainUser = 65534;

std::string lengthPrefixed(const std::string& text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// One Hatchway request and its whole reply; the reply's result, or -1.
int hatchwayRoundTrip(const std::string& program, const std::string& request) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    // The program gets one end of the pair as both its stdin and stdout. Our copy of that end is
    // closed next; while it stayed open, the reading below would never see the end of the reply.
    const pid_t pid = spawn({program}, "/dev/null", {{pair[1], 0}, {pair[1], 1}});
    close(pair[1]);
    // 99 remains when the program did not start, the request was not written whole or fewer than
    // four bytes came back. Callers compare with 0 only, so it counts as a failure.
    std::uint32_t result = 99;
    char rest[4096];
    if (pid > 0 &&
        write(pair[0], request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        if (recv(pair[0], &result, sizeof result, MSG_WAITALL) != sizeof result) {
            result = 99;
        }
        // The rest of the reply is read and dropped until the program closes its end, so that it
        // can finish writing and the round trip covers its whole answer.
        while (recv(pair[0], rest, sizeof rest, 0) > 0) {
        }
    }
    // Closed before the wait: a program still reading its request then sees the end of input and
    // the wait cannot hang on it.
    close(pair[0]);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return static_cast<int>(result);
}

} // namespace

// The order matters: the payload is built into a repository, the share map and preferences are
// written, and only then do the daemons start. They are stopped before Hatchway is timed on its
// own. The exit status is 0 when the run ended in Updated, cp succeeded and Hatchway answered the
// first request with 0; missing the speed target does not change it.
int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 200;
    if (geteuid() != 0) {
        std::fprintf(stderr, "share_road_bench: root only\n");
        return 1;
    }
    const std::string root = makeBenchRoot("/tmp/tvs.XXXXXX");
    if (root.empty()) {
        return 1;
    }
    const std::string product = root + "/Library/Tavrel Anti-Virus";
    const std::string tree = payloadFolder(root);
    {
        std::vector<char> block(1 << 20);
        constexpr std::size_t kFileMiB = 16;
        // The last file takes what is left: 40 MiB gives files of 16, 16 and 8 MiB.
        for (std::size_t file = 0; file * kFileMiB < mebibytes; ++file) {
            std::ofstream out(tree + "/data" + std::to_string(file) + ".bin", std::ios::binary);
            for (std::size_t index = 0; index < kFileMiB && file * kFileMiB + index < mebibytes;
                 ++index) {
                for (std::size_t at = 0; at < block.size(); at += 512) {
                    // One byte in each 512 is set, from the number of the MiB in the whole tree.
                    // For the second MiB of file 1 that is 17 * 31 = 527, so the first byte is 15
                    // and the one at 512 is 16. As 31 is odd, a block repeats only after 256 MiB.
                    block[at] = static_cast<char>((file * kFileMiB + index) * 31 + at / 512);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
    }
    const tavrel::updatetest::TestPki pki;
    tavrel::updatetest::RepositoryRecipe recipe;
    recipe.payloadFolder = root + "/payload";
    const tavrel::updatetest::PackageBuilder builder(pki, recipe);
    std::string error;
    const std::string share = root + "/share";
    if (!builder.writeRepository(share, &error) || !builder.writeInstallation(root, &error)) {
        std::fprintf(stderr, "share_road_bench: %s\n", error.c_str());
        return 1;
    }
    // From here on the tree is read from the share, by the run and by cp alike.
    fs::remove_all(root + "/payload");
    // lchown changes a symbolic link itself and not its target. The iterator does not yield the
    // share folder, which is why it gets its own chown after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(share)) {
        lchown(entry.path().c_str(), kPlainUser, kPlainUser);
    }
    chown(share.c_str(), kPlainUser, kPlainUser);
    fs::copy(TAVREL_AUTOUPDATE_BUNDLE, product + "/TavrelAutoUpdate.app",
             fs::copy_options::recursive);
    pl::Value map;
    // The key is the preferences' URL without its "smb:", so the host and share name must be
    // changed in both places together.
    map["//127.0.0.1/updates"]["Folder"] = pl::Value(share);
    map["//127.0.0.1/updates"]["User"] = pl::Value("guest");
    map["//127.0.0.1/updates"]["Password"] = pl::Value("");
    if (!pl::writeFile(product + "/HatchwayShares.plist", map, pl::Format::Xml, 0600)) {
        return 1;
    }
    writeFile(root + "/Library/Preferences/com.tavrel.dzr.plist",
              "<plist><dict><key>PrimaryServerType</key><integer>2</integer>"
              "<key>PrimaryServerURL</key><string>smb://127.0.0.1/updates</string>"
              "<key>UpdateInterval</key><integer>0</integer></dict></plist>");

    const std::string log = root + "/daemons.log";
    const pid_t settings = spawn({TAVREL_CONFIGD}, log);
    const pid_t daemon = spawn({TAVREL_AUTOUPDATE}, log);
    // The 600 s are the patience for each status answer and not a limit on the whole run; the wait
    // for readiness has its own 60 s.
    const RunTimes times = timeOneRun(600s);
    int result = 1;
    if (times.ready) {
        const std::int32_t state = times.finalState;
        const double whole = times.whole;
        // A copy that can be changed, since operator[] below inserts 0 for a state the run was
        // never seen in.
        std::map<std::int32_t, double> spent = times.spent;
        // The same tree, copied by cp from the share's folder (its pages cached as the run's
        // were).
        const auto copyStart = Clock::now();
        const bool copied = run({"/bin/cp", "-r", share + "/" + recipe.cid, root + "/copied"});
        const double copySeconds = seconds(Clock::now() - copyStart);
        const double copying = spent[kGWStateCopying];
        std::printf("share run of a %zu MiB tree (final state %d)\n", mebibytes, state);
        std::printf("  UpdateNow to the end                %7.3f s\n", whole);
        std::printf("    Checking                          %7.3f s\n", spent[kGWStateChecking]);
        std::printf("    Copying                           %7.3f s\n", copying);
        std::printf("    Installing                        %7.3f s\n", spent[kGWStateInstalling]);
        std::printf("  cp -r of the same tree              %7.3f s%s\n", copySeconds,
                    copied ? "" : "  FAILED");
        // Above 1 the run copied faster than cp: 2.0 s for cp and 2.5 s Copying print 0.80x.
        // Without any time in Copying the ratio is printed as 0.
        std::printf("  cp -r time / Copying time           %7.2fx (target at least 0.8x)\n",
                    copying > 0 ? copySeconds / copying : 0.0);
        result = state == kGWStateUpdated && copied ? 0 : 1;
    } else {
        std::fprintf(stderr, "share_road_bench: the daemon did not become ready; see %s\n",
                     log.c_str());
    }
    for (const pid_t pid : {daemon, settings}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    // Hatchway reusing the share's mount, against mount --bind alone.
    const std::string hatchway = product + "/TavrelAutoUpdate.app/Contents/Resources/Hatchway";
    const std::string request =
        lengthPrefixed("smb://127.0.0.1/updates") + lengthPrefixed("") + lengthPrefixed("");
    // An untimed request first, so that the timed ones find the share mounted and measure the
    // reuse alone.
    if (hatchwayRoundTrip(hatchway, request) != 0) {
        std::fprintf(stderr, "share_road_bench: Hatchway did not mount the share\n");
        result = 1;
    }
    int reused = 0;
    const auto hatchwayStart = Clock::now();
    for (int index = 0; index < roundTrips; ++index) {
        reused += hatchwayRoundTrip(hatchway, request) == 0;
    }
    const double hatchwaySeconds = seconds(Clock::now() - hatchwayStart);
    const std::string point = root + "/bound";
    fs::create_directories(point);
    double bindSeconds = 0;
    int bound = 0;
    for (int index = 0; index < roundTrips; ++index) {
        // Only the mount is timed. The unmount after it keeps the binds from stacking up on the
        // same point and stays out of the sum. Both averages include starting a program, Hatchway
        // here above and mount in this loop, so they compare like with like.
        const auto bindStart = Clock::now();
        bound += run({"/bin/mount", "--bind", share, point});
        bindSeconds += seconds(Clock::now() - bindStart);
        umount2(point.c_str(), 0);
    }
    std::printf("Hatchway round trip reusing the mount  %7.3f ms (%d of %d reused)\n",
                1000 * hatchwaySeconds / roundTrips, reused, roundTrips);
    std::printf("mount --bind alone                     %7.3f ms (%d of %d bound)\n",
                1000 * bindSeconds / roundTrips, bound, roundTrips);
    // Mounts left below the root would keep their mount points from being removed. MNT_DETACH
    // takes them out of the tree even when something still uses them.
    for (const auto& entry : fs::directory_iterator(root + "/var/run/com.tavrel.dzr.mounts")) {
        umount2(entry.path().c_str(), MNT_DETACH);
    }
    // After a failure the root stays, with the daemons' log in it.
    if (result == 0) {
        fs::remove_all(root);
    }
    return result;
}
