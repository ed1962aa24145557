// The quarantine socket end to end, run by hand as root: "GetThreatList" of 200 listed threats
// from the real TavrelAntiVirus, for a root client (answered at once) and for a plain client
// (uid 65534, answered after its worker's file-access check of the 200 files), against the
// floor: threatsWithIDs of the same 200 threats in this process, on the same store. Median of
// 40 round trips each, after 5 warming ones.
//
// A runner of its own rather than Google Benchmark: the server is an outside program with
// one-off set-up. Arguments are ignored.
#include "bench/support/median.h"
#include "clients/scanserver/ipc_connection.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/threat_list.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sc = tavrel::scanclient;
namespace kit = scankit;

// Both sides must return exactly this many threats: the floor stops the program on another count,
// and roundTrips reports failure.
constexpr int kThreats = 200;
constexpr int kWarmUps = 5;
constexpr int kRounds = 40;
// Serves as both the user and the group id of the plain client.
constexpr uid_t kPlain = 65534;
const std::string kBundle = TAVREL_BUNDLE_FOLDER;

using tavrel::bench::median;

// Builds a report of one threat with a single component, whose path also serves as its location.
// The index goes into the name, so no two reports share a name.
pl::Dictionary threatEvent(int index, const std::string& path) {
    pl::Dictionary component{{std::string(kit::QDMThreatComponentFilePath), path},
                             {std::string(kit::QDMThreatComponentLocationInformation), path},
                             {std::string(kit::QDMThreatComponentType), 1}};
    return {{std::string(kit::QDMEventSeverity), std::string(kit::QDMEventSeverityThreat)},
            {std::string(kit::QDMEventCategory), std::string(kit::QDMEventCategoryThreatDetails)},
            {std::string(kit::QDMThreatName), "Bench.Threat" + std::to_string(index)},
            {std::string(kit::QDMThreatIsSingleComponent), true},
            {std::string(kit::QDMThreatIsDisinfectable), true},
            {std::string(kit::QDMThreatScanType), 1},
            {std::string(kit::QDMThreatDateDetected), pl::Date::now()},
            {std::string(kit::QDMThreatComponents), pl::Array{pl::Value(component)}}};
}

// Collects what arrives on the connection while roundTrips drives the run loop and watches these
// fields. Only messages of type "ThreatList" count, so anything else the server sends does not end
// a round.
class Counter final : public sc::IPCConnectionDelegate {
  public:
    void connectionTerminated(sc::IPCConnection&) override { closed = true; }
    void connectionDidReceiveMessage(sc::IPCConnection&, const pl::Dictionary& message) override {
        const auto type = message.find("MessageType");
        if (type != message.end() && type->second.stringOr("") == "ThreatList") {
            ++lists;
            const auto threats = message.find("ThreatInfoList");
            // A missing list, or a value that is not an array, counts as 0 entries, which
            // roundTrips then rejects because it expects 200.
            lastCount = threats != message.end() && threats->second.ifArray() != nullptr
                            ? threats->second.ifArray()->size()
                            : 0;
        }
    }
    int lists = 0;
    std::size_t lastCount = 0;
    bool closed = false;
};

// Milliseconds per "GetThreatList" round trip; negative when an answer did not come.
double roundTrips(tavrel::RunLoop& loop, tavrel::UniqueFd socket) {
    // The connection gets a pointer to this local object, so the delegate is cleared on each way
    // out once the connection exists.
    Counter counter;
    auto connection = sc::IPCConnection::create(std::move(socket), &counter);
    if (!connection) {
        return -1;
    }
    std::vector<double> times;
    for (int round = 0; round < kWarmUps + kRounds; ++round) {
        // An answer is recognised by the count rising above this value. Requests go out one at a
        // time, so the next list to arrive belongs to this round.
        const int before = counter.lists;
        const auto start = Clock::now();
        connection->sendMessage({{"MessageType", "GetThreatList"}});
        // Waits at most 30 seconds for an answer. The count is checked for both clients alike, so
        // the plain client too is expected to get all 200 entries, including the 100 whose files
        // it cannot reach.
        if (!loop.runUntil([&] { return counter.lists > before || counter.closed; }, 30s) ||
            counter.lastCount != kThreats) {
            connection->setDelegate(nullptr);
            return -1;
        }
        // Rounds 0 to 4 warm up the server and the connection; rounds 5 to 44 give the 40 times
        // that go into the median.
        if (round >= kWarmUps) {
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    connection->setDelegate(nullptr);
    connection->close();
    return median(times);
}

// A connection whose kernel-verified peer is uid and gid 65534: made with this process's
// effective identity switched for the connect.
tavrel::UniqueFd connectAsPlainUser(const std::string& path) {
    // The group changes first: once the effective user is no longer root, the process may not
    // switch its group freely.
    if (::setegid(kPlain) != 0 || ::seteuid(kPlain) != 0) {
        return tavrel::UniqueFd();
    }
    // The kernel records the peer's identity at connect time, so the server goes on seeing 65534
    // after this process has turned back into root.
    tavrel::UniqueFd socket = sc::IPCConnection::clientSocketForPath(path);
    // The user comes back first, as root's rights are needed to restore the group. If that fails
    // the program stops, because the rest of the run relies on being root.
    if (::seteuid(0) != 0 || ::setegid(0) != 0) {
        std::abort();
    }
    return socket;
}

} // namespace

int main() {
    // Switching to another user for the plain connection, and back again, needs root.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "qserver_bench: run as root\n");
        return 1;
    }
    char pattern[] = "/tmp/qsbench.XXXXXX";
    // mkdtemp makes the folder with mode 0700. It is widened to 0755 so that uid 65534 can pass
    // through it to the files in /pub.
    const std::string root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kProductDir));
    // Half the files the plain user can read, half in a folder it cannot enter.
    for (const auto& [folder, mode] : {std::pair{"/pub", 0755}, std::pair{"/priv", 0700}}) {
        // The mode is set by a separate chmod because the one create_directories gives depends on
        // the umask.
        std::filesystem::create_directories(root + folder);
        ::chmod((root + folder).c_str(), mode);
    }

    std::vector<double> floorTimes;
    {
        const auto clock = [] { return pl::Date::now(); };
        // The list lives only inside this block, so it is destroyed before the server starts on
        // the same root. The threats added here are the ones the server later lists.
        tavrel::quarantine::QuarantineThreatList list(
            std::make_unique<tavrel::quarantine::KVQQuarantineDataStore>(clock), clock,
            tavrel::quarantine::systemBootTimeSource());
        for (int index = 0; index < kThreats; ++index) {
            // Even indexes go to /pub and odd ones to /priv, 100 files each. All files get mode
            // 0644, so the folder alone decides whether the plain user can reach one.
            const std::string path = root + (index % 2 == 0 ? "/pub/" : "/priv/") +
                                     "infected-file-" + std::to_string(index) + ".bin";
            std::ofstream(path) << "x";
            ::chmod(path.c_str(), 0644);
            list.handleThreatDetailsMessage(threatEvent(index, path),
                                            tavrel::quarantine::WorkerPrivilege::Root);
        }
        // Fetched once outside the loop, so the floor times the lookup of the threats and not the
        // listing of their identifiers.
        const auto identifiers = list.allThreatIDs();
        for (int round = 0; round < kWarmUps + kRounds; ++round) {
            const auto start = Clock::now();
            const auto threats = list.threatsWithIDs(identifiers);
            // The clock is read before the count is checked, so the check is not part of the time.
            const double elapsed =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (threats.size() != kThreats) {
                std::fprintf(stderr, "qserver_bench: %zu threats listed\n", threats.size());
                return 1;
            }
            if (round >= kWarmUps) {
                floorTimes.push_back(elapsed);
            }
        }
    }

    tavrel::process::LaunchOptions options;
    options.path = kBundle + "/TavrelAntiVirus";
    options.arguments = {options.path};
    // Points the server at the same temporary root, where the threats were stored above.
    options.environment = {"TAVREL_ROOT=" + root};
    tavrel::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Sends the server's error output to /dev/null, so it does not mix with the figures. The
    // descriptor must stay open until the launch is done.
    options.descriptors = {{quiet.get(), 2}};
    std::string error;
    auto daemon = tavrel::process::launch(options, &error);
    if (!daemon) {
        std::fprintf(stderr, "qserver_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string socketPath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    tavrel::RunLoop loop;
    bool up = false;
    // Tries up to 200 times with 50 ms between, so about 10 seconds plus the time of the attempts.
    // Each attempt makes a connection that is dropped at once; the measurements open their own.
    for (int tries = 0; tries < 200 && !up; ++tries) {
        up = static_cast<bool>(sc::IPCConnection::clientSocketForPath(socketPath));
        if (!up) {
            std::this_thread::sleep_for(50ms);
        }
    }
    // The two clients are measured one after the other, so neither waits behind the other's
    // requests. If the server never came up, both figures stay at -1.
    const double rootMs =
        up ? roundTrips(loop, sc::IPCConnection::clientSocketForPath(socketPath)) : -1;
    const double plainMs = up ? roundTrips(loop, connectAsPlainUser(socketPath)) : -1;
    // The server is asked to stop and given up to 30 seconds before the folder it works in is
    // deleted.
    daemon.signal(SIGTERM);
    daemon.waitForExit(30s);
    std::filesystem::remove_all(root);

    const double floorMs = median(floorTimes);
    std::printf("GetThreatList of %d threats, median of %d round trips:\n", kThreats, kRounds);
    std::printf("  floor, threatsWithIDs in process: %8.3f ms\n", floorMs);
    // The factor is the client's time over the floor: 1.5 ms against 0.5 ms prints 3.0.
    std::printf("  root client:                      %8.3f ms  (%.1f x floor)\n", rootMs,
                rootMs / floorMs);
    std::printf("  filtered client (uid 65534):      %8.3f ms  (%.1f x floor)\n", plainMs,
                plainMs / floorMs);
    // A failed measurement still prints, as a negative time, but makes the exit status 1.
    return rootMs < 0 || plainMs < 0 ? 1 : 0;
}
