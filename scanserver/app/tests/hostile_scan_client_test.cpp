// The real scan server under a temporary root against plain users who try to take scan
// identifiers that are not theirs, to make the server keep a record per made-up identifier, to
// hold the main loop with floods of requests whose answers they never read, and to take the
// server's last descriptors.
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/frame.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/connect_as.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/program_run.h"
#include "scanserver/app/tests/daemon_fixture.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
using tavrel::testing::descriptorLimitLeaving;
using tavrel::testing::linesHolding;
namespace scanclient = tavrel::scanclient;

namespace {

constexpr uid_t kHostilePlain = tavrel::testing::kPlainUserId;
// Another user the system knows ("daemon"), so that its worker can start.
constexpr uid_t kOther = 1;

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Resident memory of a process, in KiB.
long long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

pl::Dictionary connectMessage(const std::string& identifier) {
    return {{"MessageType", "ScanConnect"}, {"ScanIdentifier", identifier}};
}

// The framed bytes of `count` "ScanConnect" messages of made-up identifiers.
std::vector<std::uint8_t> connectFlood(int count, const std::string& prefix) {
    std::vector<std::uint8_t> bytes;
    for (int index = 0; index < count; ++index) {
        const auto frame =
            tavrel::ipc::encodeFrame(pl::Value(connectMessage(prefix + std::to_string(index))));
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    return bytes;
}

// A client that notes when each message arrived.
class TimedClient : public Client {
  public:
    using Client::Client;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        arrivals.push_back(Clock::now());
        Client::connectionDidReceiveMessage(connection, message);
    }
    std::vector<Clock::time_point> arrivals;
};

// Threads of a process; -1 when unknown.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// What a storm of connections shares with the test: how many connections the kernel took.
struct StormCounters {
    std::atomic<std::uint64_t> made{0};
};

// As the plain user, a child whose threads connect to each of `paths` and close at once, as fast
// as they can: non-blocking, so that a full backlog is tried again at once. Half of the threads
// send a byte before they close, which the server must read. It begins when a byte can be read
// from `go`, and stops by itself after kStormLimit if the test has not stopped it.
pid_t startConnectionStorm(const std::vector<std::string>& paths, int go, StormCounters* counters) {
    constexpr int kStormThreads = 4;
    constexpr auto kStormLimit = 60s;
    return tavrel::testing::startAsPlainUser([&](const std::function<void()>& ready) {
        std::vector<sockaddr_un> addresses;
        for (const std::string& path : paths) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            addresses.push_back(address);
        }
        ready();
        pollfd begin{go, POLLIN, 0};
        static_cast<void>(
            ::poll(&begin, 1, static_cast<int>(std::chrono::milliseconds(kStormLimit).count())));
        const auto end = Clock::now() + kStormLimit;
        std::vector<std::thread> stormers;
        for (int index = 0; index < kStormThreads; ++index) {
            stormers.emplace_back([&, index] {
                for (std::size_t turn = index; Clock::now() < end; ++turn) {
                    const sockaddr_un& address = addresses[turn % addresses.size()];
                    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address) == 0) {
                        ++counters->made;
                        if (index % 2 == 1) {
                            (void)!::send(socket, "x", 1, MSG_NOSIGNAL);
                        }
                    }
                    ::close(socket);
                }
            });
        }
        for (auto& stormer : stormers) {
            stormer.join();
        }
    });
}

} // namespace

class HostileScanClientTest : public DaemonFixture {
  protected:
    // Whether the server keeps a record of the identifier: root's cancel, sent by a client not
    // attached to it, is told "different client" for a record and "unknown" for none.
    bool serverKeepsRecordOf(const std::string& identifier) {
        Client& probe = connect();
        probe.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", identifier}});
        EXPECT_TRUE(waitFor([&] { return !probe.errors().empty(); })) << identifier;
        return !probe.errors().empty() &&
               probe.errors().front() == "ScanServer cancelScan sent by different client";
    }

    // The server started all through (its quarantine socket comes last) and served once, then
    // `spare` descriptors more than it holds now (the hard limit too, so that it cannot raise the
    // limit again).
    void startDaemonLeaving(int spare) {
        startDaemon();
        const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
        ASSERT_TRUE(waitFor([&] {
            return static_cast<bool>(
                scanclient::IPCConnection::clientSocketForPath(quarantinePath));
        }));
        ASSERT_FALSE(serverKeepsRecordOf("NEVER-MADE"));
        const int lowered = descriptorLimitLeaving(daemon_.pid(), spare);
        ASSERT_GT(lowered, 0);
        const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
        ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0)
            << std::strerror(errno);
    }

    // Milliseconds from a connect to the server at `path` as `uid` (root as root's clients
    // connect) until the first answer to `request`; -1 when none came within 120 s (the fault is
    // a user left unanswered; a busy machine's storm made another user wait 25 s).
    long long millisecondsToAnswer(const std::string& path, uid_t uid,
                                   const pl::Dictionary& request) {
        const auto start = Clock::now();
        UniqueFd socket = uid == 0 ? scanclient::IPCConnection::clientSocketForServer(path)
                                   : tavrel::testing::connectAs(path, uid, uid);
        EXPECT_TRUE(socket) << path << " as uid " << uid;
        if (!socket) {
            return -1;
        }
        Client client(std::move(socket));
        client.send(request);
        return waitFor([&] { return !client.messages.empty(); }, 120s) ? millisecondsSince(start)
                                                                       : -1;
    }

    // A system scan of root's saved in the system scan folder.
    void saveSystemScan(const std::string& identifier, const std::vector<std::string>& folders) {
        auto scan = scanOf(identifier, folders, 0, scankit::QDMScanGroupSystem);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
    }
};

// A start naming an identifier that is not the starter's to take is refused, and the scan
// whose identifier it is runs when its owner starts it.
TEST_F(HostileScanClientTest, ScanIdentifiersCannotBeTaken) {
    makePlainUserScanFolder();
    startDaemon();
    const std::string longFolder = longScanFolder();
    struct Case {
        const char* name;
        uid_t squatter;
        std::string identifier;          // whose scan is taken
        uid_t owner;                     // who then starts it
        std::string squatterArchiveName; // the identifier inside the squatter's archive
        std::uint32_t squatterGroup;
    };
    const Case cases[] = {
        {"root's system scan, archive of another identifier", kHostilePlain, "SYS-A", 0, "DECOY",
         2},
        {"root's system scan, archive of the same identifier", kHostilePlain, "SYS-B", 0, "SYS-B",
         2},
        {"a user's own scan taken by another user", kOther, "MINE", kHostilePlain, "MINE", 2},
    };
    for (const auto& test : cases) {
        if (test.owner == 0) {
            saveSystemScan(test.identifier, {scanFolder_});
        } else {
            auto scan = scanOf(test.identifier, {scanFolder_}, test.owner);
            std::string error;
            ASSERT_TRUE(scan->saveScan(&error)) << error;
        }
        // The squatter's long scan under the owner's identifier, cancelled when it leaves.
        auto squatter =
            std::make_unique<Client>(connectAs(socketPath_, test.squatter, test.squatter));
        squatter->send(startMessageOf(
            test.identifier,
            *scanOf(test.squatterArchiveName, {longFolder}, test.squatter, test.squatterGroup),
            true));
        ASSERT_TRUE(waitFor([&] { return !squatter->messages.empty(); })) << test.name;

        Client& owner = connect(test.owner, test.owner);
        owner.send(
            startMessage(test.identifier, {scanFolder_}, test.owner, test.owner == 0 ? 2 : 4));
        const auto start = Clock::now();
        // Its own scan runs to the end, or a start refused says so: never a silent attach to
        // the squatter's scan.
        const bool ownScanRan = waitFor(
            [&] {
                for (const auto& stopped : owner.of("ScanStopped")) {
                    if (numberOf(stopped, "ScanComplete") == 1) {
                        return true;
                    }
                }
                return !owner.errors().empty();
            },
            20s);
        const bool squatterRefused = !squatter->errors().empty();
        std::printf("%s: squatter %s; owner's start %s after %lld ms\n", test.name,
                    squatterRefused ? "refused" : "holds the identifier",
                    !owner.errors().empty() ? "refused"
                    : ownScanRan            ? "ran to its end"
                                            : "attached to the squatter's scan",
                    millisecondsSince(start));
        EXPECT_TRUE(ownScanRan) << test.name;
        if (test.owner == 0) {
            EXPECT_TRUE(squatterRefused) << test.name;
            EXPECT_TRUE(owner.errors().empty()) << test.name;
        }
        squatter.reset();
        owner.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", test.identifier}});
    }
}

TEST_F(HostileScanClientTest, ScanRecordsAreBounded) {
    makePlainUserScanFolder();
    startDaemon();
    saveSystemScan("SYSTEM-DEF", {scanFolder_});
    {
        auto rootsUserScan = scanOf("ROOTS-OWN", {scanFolder_}, 0, scankit::QDMScanGroupUser);
        auto plainsScan = scanOf("PLAINS-OWN", {scanFolder_}, kHostilePlain);
        std::string error;
        ASSERT_TRUE(rootsUserScan->saveScan(&error) && plainsScan->saveScan(&error)) << error;
    }
    // Which identifiers a plain client's "ScanConnect" leaves a record of: only definitions it
    // may watch. Every one is answered "ScanIdle".
    struct Case {
        std::string identifier;
        bool kept;
    };
    const Case cases[] = {
        {"MADE-UP", false},
        {"ROOTS-OWN", false},
        {"SYSTEM-DEF", true},
        {"PLAINS-OWN", true},
    };
    Client& plain = connect(kHostilePlain, kHostilePlain);
    for (const auto& test : cases) {
        plain.send(connectMessage(test.identifier));
    }
    ASSERT_TRUE(waitFor([&] { return plain.of("ScanIdle").size() == std::size(cases); }));
    for (const auto& test : cases) {
        EXPECT_EQ(serverKeepsRecordOf(test.identifier), test.kept) << test.identifier;
    }

    // Many made-up identifiers from one connection: the server's memory stays. The flooder keeps
    // at most a few hundred requests unanswered, which its socket holds whole: each end gives up
    // a connection whose writes make no progress for a few seconds, and a loaded server, which
    // looks for a definition on disk for each identifier, could otherwise leave the flooder's
    // writes waiting that long while it works through what it has read.
    constexpr int kMadeUp = 30000;
    constexpr std::size_t kUnanswered = 200;
    Client& flooder = connect(kHostilePlain, kHostilePlain);
    const long long before = residentKiB(daemon_.pid());
    const auto flooded = Clock::now();
    const auto answeredUpTo = [&](std::size_t count) {
        return waitFor([&] { return flooder.terminated || flooder.messages.size() >= count; }) &&
               !flooder.terminated;
    };
    for (int index = 0; index < kMadeUp; ++index) {
        flooder.send(connectMessage("U" + std::to_string(index)));
        if (index % 100 == 99 && std::size_t(index) >= kUnanswered) {
            ASSERT_TRUE(answeredUpTo(std::size_t(index) - kUnanswered))
                << flooder.messages.size() << " answers to " << index + 1 << " requests"
                << (flooder.terminated ? ", connection ended" : "");
        }
    }
    ASSERT_TRUE(answeredUpTo(kMadeUp)) << flooder.messages.size() << " answers";
    EXPECT_EQ(flooder.of("ScanIdle").size(), std::size_t(kMadeUp));
    const long long grown = residentKiB(daemon_.pid()) - before;
    // In a sanitizer build, memory freed meanwhile and held in the sanitizer's quarantine counts
    // too (ASAN_OPTIONS=quarantine_size_mb=0 leaves it out).
    std::printf("%d made-up identifiers from one connection: answered in %lld ms, the server "
                "grew by %lld KiB\n",
                kMadeUp, millisecondsSince(flooded), grown);
    EXPECT_FALSE(serverKeepsRecordOf("U0"));
    EXPECT_FALSE(serverKeepsRecordOf("U" + std::to_string(kMadeUp - 1)));

    // One connection attaches to at most 64 scans, even scans it may watch.
    constexpr int kDefinitions = 70;
    for (int index = 0; index < kDefinitions; ++index) {
        saveSystemScan("SYS" + std::to_string(index), {scanFolder_});
    }
    Client& watcher = connect(kHostilePlain, kHostilePlain);
    for (int index = 0; index < kDefinitions; ++index) {
        watcher.send(connectMessage("SYS" + std::to_string(index)));
    }
    ASSERT_TRUE(waitFor([&] { return watcher.messages.size() == kDefinitions; }));
    std::printf("%d definitions watched by one connection: %zu attached, %zu refused\n",
                kDefinitions, watcher.of("ScanIdle").size(), watcher.errors().size());
    EXPECT_EQ(watcher.of("ScanIdle").size(), 64u);
    EXPECT_EQ(watcher.errors(),
              std::vector<std::string>(kDefinitions - 64,
                                       "ScanServer client attached to too many scans"));
    EXPECT_TRUE(serverKeepsRecordOf("SYS63"));
    EXPECT_FALSE(serverKeepsRecordOf("SYS64"));
}

// Sixteen plain connections write floods of requests and read no answer; root's request on the
// quarantine socket, served by the same loop, is answered all the same.
TEST_F(HostileScanClientTest, FloodsOfUnreadRequestsHoldNobodyUp) {
    startDaemon();
    constexpr int kFlooders = 16;
    constexpr int kRequestsEach = 60000;
    std::vector<UniqueFd> sockets;
    UniqueFd first = connectAs(socketPath_, kHostilePlain, kHostilePlain, kFlooders, &sockets);
    ASSERT_TRUE(first);
    sockets.push_back(std::move(first));
    ASSERT_EQ(sockets.size(), std::size_t(kFlooders));
    const std::vector<std::uint8_t> flood = connectFlood(kRequestsEach, "F");
    const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    }));
    TimedClient quarantine(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    ASSERT_TRUE(quarantine.connection);

    const auto askForTheList = [&] {
        const std::size_t had = quarantine.messages.size();
        const auto sent = Clock::now();
        quarantine.send({{"MessageType", "GetThreatList"}});
        EXPECT_TRUE(waitFor([&] { return quarantine.messages.size() > had; }, 30s));
        return quarantine.messages.size() > had
                   ? std::chrono::duration_cast<std::chrono::microseconds>(
                         quarantine.arrivals[had] - sent)
                         .count()
                   : -1LL;
    };
    long long quiet = 0;
    for (int index = 0; index < 5; ++index) {
        quiet = std::max(quiet, askForTheList());
    }

    std::atomic<int> writing{kFlooders};
    std::vector<std::thread> writers;
    for (int index = 0; index < kFlooders; ++index) {
        writers.emplace_back([&, index] {
            const auto& bytes = flood;
            std::size_t offset = 0;
            while (offset < bytes.size()) {
                const ssize_t count = ::send(sockets[index].get(), bytes.data() + offset,
                                             bytes.size() - offset, MSG_NOSIGNAL);
                if (count <= 0) {
                    break; // the server gave the connection up
                }
                offset += static_cast<std::size_t>(count);
            }
            --writing;
        });
    }
    // Asked again and again, paced, for as long as the floods last; microseconds to the answer.
    std::vector<long long> answers;
    while (writing.load() > 0 && answers.size() < 300) {
        answers.push_back(askForTheList());
        ASSERT_GE(answers.back(), 0);
        loop_.runFor(20ms);
    }
    for (auto& socket : sockets) {
        ::shutdown(socket.get(), SHUT_RDWR);
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_FALSE(answers.empty());
    std::sort(answers.begin(), answers.end());
    std::printf("root's quarantine list: slowest of 5 quiet %.1f ms; during %d unread floods "
                "%zu answers, fastest %.1f ms, median %.1f ms, slowest %.1f ms\n",
                quiet / 1000.0, kFlooders, answers.size(), answers.front() / 1000.0,
                answers[answers.size() / 2] / 1000.0, answers.back() / 1000.0);
    // The figure to watch is printed above. The bound catches a loop held by the floods, which
    // answers root only once they end; a busy machine alone kept one answer 2.2 s.
    EXPECT_LT(answers.back(), 5 * 1000 * 1000);
}

// A plain user who holds connections until the server has no descriptor left finds it resting
// on its listening socket, not spinning on it or filling its log, and the server accepts again
// once the user lets go.
TEST_F(HostileScanClientTest, OutOfDescriptorsTheServerRestsAndAcceptsAgain) {
    startDaemon();
    // Started all through (its quarantine socket comes last) and served once.
    const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    }));
    ASSERT_FALSE(serverKeepsRecordOf("NEVER-MADE"));
    // A few descriptors more than the server holds now (the hard limit too, so that it cannot
    // raise the limit again).
    constexpr int kSpare = 4;
    constexpr int kHeld = 32;
    const int lowered = descriptorLimitLeaving(daemon_.pid(), kSpare);
    ASSERT_GT(lowered, 0);
    const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
    ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<UniqueFd> held;
    held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain, kHeld, &held));
    ASSERT_TRUE(held.back());
    ASSERT_EQ(held.size(), std::size_t(kHeld));
    const std::string failure = "ScanServer: accept failed";
    ASSERT_TRUE(waitFor([&] { return linesHolding(daemonLog(), failure) > 0; }, 30s))
        << daemonLog();

    // Three seconds of running out: the server's processor time in the quietest, and its log
    // lines meanwhile.
    const std::size_t linesBefore = linesHolding(daemonLog(), failure);
    const auto [seconds, busy] = tavrel::testing::quietestProcessorUse(daemon_.pid(), 1s);
    const std::size_t linesAfter = linesHolding(daemonLog(), failure);
    std::printf("out of descriptors: the server busy %.0f%% of a processor in its quietest %.1f "
                "s, %zu \"accept failed\" lines before, %zu more meanwhile\n",
                busy * 100, seconds, linesBefore, linesAfter - linesBefore);
    EXPECT_LT(busy, 0.25);
    EXPECT_EQ(linesBefore, 1u);
    EXPECT_EQ(linesAfter, linesBefore);

    // Let go: the server takes new connections again and answers them.
    held.clear();
    EXPECT_FALSE(serverKeepsRecordOf("NEVER-MADE")) << daemonLog();
}

// A plain user who holds connections until the server has no descriptor for the last, and over
// and over lets its oldest go and connects again, keeps the server in one shortage: the
// connection that waited takes the descriptor given back, and the new one waits in its place.
TEST_F(HostileScanClientTest, OutOfDescriptorsAUserWhoReconnectsOverAndOverMakesOneShortage) {
    startDaemon();
    const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    }));
    ASSERT_FALSE(serverKeepsRecordOf("NEVER-MADE"));
    constexpr int kSpare = 2;
    const int lowered = descriptorLimitLeaving(daemon_.pid(), kSpare);
    ASSERT_GT(lowered, 0);
    const rlimit limit{rlim_t(lowered), rlim_t(lowered)};
    ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    // One connection for each spare descriptor, and one more at a time until the server says it
    // could not take it.
    std::deque<UniqueFd> held;
    for (int index = 0; index < kSpare; ++index) {
        held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
        ASSERT_TRUE(held.back());
    }
    const std::string failure = "ScanServer: accept failed";
    const tavrel::testing::ShortageMet shortage = tavrel::testing::openUntilShort(
        [&] {
            held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
            return static_cast<bool>(held.back());
        },
        [&] { return linesHolding(daemonLog(), failure) > 0; }, 8);
    ASSERT_TRUE(shortage.ranOut) << "after " << shortage.opened << " more connections\n"
                                 << daemonLog();

    int reconnections = 0;
    for (const auto end = Clock::now() + 7s; Clock::now() < end; ++reconnections) {
        std::this_thread::sleep_for(200ms);
        held.pop_front();
        held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
        ASSERT_TRUE(held.back());
    }
    const std::size_t lines = linesHolding(daemonLog(), failure);
    std::printf("%d reconnections in 7 s: %zu \"accept failed\" lines\n", reconnections, lines);
    EXPECT_LE(lines, 2u) << daemonLog();

    held.clear();
    EXPECT_FALSE(serverKeepsRecordOf("NEVER-MADE")) << daemonLog();
}

// A plain user who connects and closes at once, as fast as four threads can, on the scan and the
// quarantine sockets: root is answered on both within a second (optimised build), through the
// sockets' root-only twins, and the server starts no thread for connections it never answers.
// Another user, who shares the sockets' queues with the storm, is answered too; its figures are
// printed (within a second on an optimised build).
TEST_F(HostileScanClientTest, AConnectionStormLeavesEveryoneAnswered) {
    // Shared with the storm's child, which is forked before this process starts any thread.
    void* shared = ::mmap(nullptr, sizeof(StormCounters), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counters = new (shared) StormCounters;
    startDaemon();
    const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    }));
    // Root's twins are root's alone. Each is bound a moment after its socket: a busy machine
    // can show one without the other.
    for (const std::string& path : {socketPath_, quarantinePath}) {
        const std::string twin = scanclient::IPCConnection::rootOnlySocketPath(path);
        EXPECT_TRUE(waitFor([&] {
            return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(twin));
        })) << twin;
        EXPECT_FALSE(tavrel::testing::connectAs(twin, kHostilePlain, kHostilePlain)) << twin;
    }
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const tavrel::UniqueFd goRead(go[0]);
    const tavrel::UniqueFd goWrite(go[1]);
    const pid_t storm = startConnectionStorm({socketPath_, quarantinePath}, goRead.get(), counters);
    ASSERT_GT(storm, 0);

    struct Probe {
        const char* name;
        bool quarantine;
        uid_t uid;
        pl::Dictionary request;
    };
    const Probe probes[] = {
        {"root's threat list", true, 0, {{"MessageType", "GetThreatList"}}},
        {"root's scan", false, 0, connectMessage("ROOTS-SCAN")},
        {"another user's threat list", true, kOther, {{"MessageType", "GetThreatList"}}},
        {"another user's scan", false, kOther, connectMessage("OTHERS-SCAN")},
    };
    const auto ask = [&](const Probe& probe) {
        return millisecondsToAnswer(probe.quarantine ? quarantinePath : socketPath_, probe.uid,
                                    probe.request);
    };
    std::vector<long long> quiet;
    for (const Probe& probe : probes) {
        quiet.push_back(ask(probe));
    }

    ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
    // Well under way: thousands of connections made.
    ASSERT_TRUE(waitFor([&] { return counters->made >= 5000; }, 120s)) << counters->made;
    constexpr int kRounds = 3;
#if defined(__SANITIZE_ADDRESS__)
    // The storm held root for ten seconds and more here before root had sockets of its own; a
    // sanitizer build on a busy machine answers root in up to 2-3 s without that fault.
    constexpr std::chrono::milliseconds kRootAnsweredWithin{8000};
#else
    constexpr std::chrono::milliseconds kRootAnsweredWithin{1000};
#endif
    std::vector<long long> slowest(std::size(probes), 0);
    int mostThreads = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t index = 0; index < std::size(probes); ++index) {
            const long long answered = ask(probes[index]);
            slowest[index] = answered < 0 ? answered : std::max(slowest[index], answered);
            mostThreads = std::max(mostThreads, threadsOf(daemon_.pid()));
        }
    }
    const std::uint64_t made = counters->made;
    tavrel::testing::stopChild(storm);
    ::munmap(shared, sizeof(StormCounters));
    std::printf("a storm of %llu connections; the server's threads at most %d\n",
                static_cast<unsigned long long>(made), mostThreads);
    for (std::size_t index = 0; index < std::size(probes); ++index) {
        std::printf("%s: %lld ms quiet, slowest of %d in the storm %lld ms\n", probes[index].name,
                    quiet[index], kRounds, slowest[index]);
        EXPECT_GE(slowest[index], 0) << probes[index].name;
        if (probes[index].uid == 0) {
            EXPECT_LT(slowest[index], kRootAnsweredWithin.count()) << probes[index].name;
        }
    }
    // The server's main thread, a few of its own, and no thread per connection.
    EXPECT_LT(mostThreads, 32);
}

// A plain user who holds its share of connections on the scan or the quarantine socket and
// connects again and again is refused with one log line as the refusals begin and one with their
// count when it lets a connection go, not with a line a connection.
TEST_F(HostileScanClientTest, RefusalsPastAUsersShareAreLoggedOncePerEpisode) {
    startDaemon();
    const std::string quarantinePath = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<bool>(scanclient::IPCConnection::clientSocketForPath(quarantinePath));
    }));
    struct Case {
        std::string path;
        std::string server;
        std::string socket;
    };
    const Case cases[] = {
        {socketPath_, "ScanServer", "scan-socket"},
        {quarantinePath, "KVQQuarantineServer", "quarantine"},
    };
    constexpr std::size_t kShare = 64;
    constexpr std::size_t kRefused = 500;
    const std::string user = " connection of uid " + std::to_string(kHostilePlain);
    for (const Case& test : cases) {
        const std::string refusal = test.server + ": refused a " + test.socket + user;
        const std::string counted = test.server + ": accepting " + test.socket +
                                    " connections of uid " + std::to_string(kHostilePlain) +
                                    " again; " + std::to_string(kRefused) + " were refused";
        const std::size_t linesBefore = linesHolding(daemonLog(), refusal);
        std::vector<UniqueFd> held;
        UniqueFd first =
            connectAs(test.path, kHostilePlain, kHostilePlain, kShare + kRefused, &held);
        ASSERT_TRUE(first) << test.socket;
        held.insert(held.begin(), std::move(first));
        ASSERT_EQ(held.size(), kShare + kRefused) << test.socket;
        // The server takes them in order: the first kShare are served, the rest refused.
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(held.begin() + kShare, held.end(), [](const UniqueFd& socket) {
                return tavrel::testing::serverClosed(socket.get());
            });
        })) << test.socket;
        const std::size_t refusalLines = linesHolding(daemonLog(), refusal) - linesBefore;
        // The user lets its connections go one by one until the episode, at least a second long,
        // ends.
        held.resize(kShare);
        const bool countLogged = waitFor([&] {
            if (linesHolding(daemonLog(), counted) > 0) {
                return true;
            }
            if (!held.empty()) {
                held.pop_back();
            }
            return false;
        });
        std::printf("%s: %zu connections refused, %zu log lines of refusal, the count %s\n",
                    test.socket.c_str(), kRefused, refusalLines,
                    countLogged ? "logged" : "not logged");
        EXPECT_EQ(refusalLines, 1u) << test.socket;
        EXPECT_TRUE(countLogged) << test.socket << "\n" << daemonLog();
    }
}

// A plain user who, with the server two descriptors short, holds two connections, opens a third
// (which waits), lets the two go (the third is taken, and a descriptor is left) and takes the last
// one again, round after round: each round ends a shortage, and each shortage lasts at least a
// second, so the server's lines are at most one a second as each begins and one with its count
// as it ends, not a line a round.
TEST_F(HostileScanClientTest, OutOfDescriptorsShortagesEndedRoundAfterRoundWriteFewLines) {
    constexpr int kSpare = 2;
    ASSERT_NO_FATAL_FAILURE(startDaemonLeaving(kSpare));
    std::deque<UniqueFd> held;
    for (int index = 0; index < kSpare; ++index) {
        held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
        ASSERT_TRUE(held.back());
    }
    const std::string failure = "ScanServer: accept failed";
    const auto started = Clock::now();
    int rounds = 0;
    // The user's pace: each step gives the server the time to fail, rest and take the caller.
    for (const auto end = started + 8s; Clock::now() < end; ++rounds) {
        held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
        ASSERT_TRUE(held.back());
        std::this_thread::sleep_for(100ms);
        held.pop_front();
        held.pop_front();
        std::this_thread::sleep_for(150ms);
        held.push_back(connectAs(socketPath_, kHostilePlain, kHostilePlain));
        ASSERT_TRUE(held.back());
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    const std::size_t lines = linesHolding(daemonLog(), failure);
    const std::size_t ends = linesHolding(daemonLog(), "ScanServer: accepting again");
    std::printf("%d rounds in %lld s: %zu \"accept failed\" lines, %zu \"accepting again\"\n",
                rounds, static_cast<long long>(seconds), lines, ends);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1) << daemonLog();
    EXPECT_LE(ends, lines);

    held.clear();
    EXPECT_FALSE(serverKeepsRecordOf("NEVER-MADE")) << daemonLog();
}
