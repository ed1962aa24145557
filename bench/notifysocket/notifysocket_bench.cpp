// Runner of two measurements, each against its floor in the same run:
// - records per second that the notification sockets take from 8 senders (each a connect, one
//   2848-byte send and close), against the same senders and a trivial listener that accepts,
//   reads the record and closes;
// - product-log lines per second (ss_log_log of one line), against plain write(2) appends of the
//   same line to an O_APPEND file.
// Prints each rate and the ratio ours / floor, in alternating rounds.
#include "bench/support/report_failure.h"
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/notifysocket/ss_ipc.h"
#include "scanserver/productlog/ss_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;
constexpr int kSenders = 8;
// Wall time for one side of one round, in the record and the log measurements alike.
constexpr auto kRound = std::chrono::milliseconds(1500);

// Senders hammer `socketPath` for one round; answers records sent per second.
double sendFromEightSenders(const std::string& socketPath, std::atomic<long>& received) {
    notification::NotificationRecord record = notification::makeThreatRecord(
        {"/tmp/x", "", "Bench", "", 0, 0, 0, 0}, notification::Source::OnAccess, 0);
    // The counter runs on across rounds, so the rate comes from the difference to its value at the
    // start.
    long before = received;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    auto start = Clock::now();
    for (int i = 0; i < kSenders; ++i) {
        // Capturing by reference is sound because every sender is joined before this function
        // returns.
        senders.emplace_back([&] {
            while (!stop) {
                // Refused or dropped sends are part of the load being measured.
                static_cast<void>(
                    notification::sendRecord(socketPath, record, notification::SendManner::Plain));
            }
        });
    }
    std::this_thread::sleep_for(kRound);
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last ones arrive
    // The elapsed time includes the 200 ms of settling, so the divisor is at least 1.7 s: 17000
    // records would give at most 10000 per second. Both sides are measured this way, which keeps
    // the ratio fair.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(received - before) / seconds;
}

// The floor for the record measurement: one thread that accepts, reads and closes one connection
// at a time. The constructor binds and starts the thread; the destructor wakes and joins it before
// the members it uses go away.
struct TrivialListener {
    std::string path;
    UniqueFd fd;
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit TrivialListener(std::string socketPath) : path(std::move(socketPath)) {
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short, so sun_path stays terminated; a
        // longer path is cut off.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 128) != 0) {
            std::perror("trivial listener");
        }
        thread = std::thread([this] {
            std::vector<char> buffer(notification::kRecordSize);
            while (!stop) {
                UniqueFd client(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                std::size_t filled = 0;
                // A stream socket may deliver a record in pieces, so reading goes on until the
                // buffer is full, the peer closes or an error comes. A failed accept skips the
                // loop.
                while (client && filled < buffer.size()) {
                    ssize_t got =
                        ::recv(client.get(), buffer.data() + filled, buffer.size() - filled, 0);
                    if (got <= 0) {
                        break;
                    }
                    filled += static_cast<std::size_t>(got);
                }
                // Adds one for a complete record and zero for a short one or a failed accept.
                received += filled == buffer.size();
            }
        });
    }
    ~TrivialListener() {
        // The flag alone would leave the thread asleep in accept4 and the join hanging. Shutting
        // down the listening socket wakes it, and with the flag already set the loop then ends.
        stop = true;
        ::shutdown(fd.get(), SHUT_RDWR);
        thread.join();
    }
};

void benchRecords(const testing::ScopedTempDir& root) {
    std::atomic<long> received{0};
    RunLoopRef serverLoop;
    std::atomic<bool> serving{false};
    std::thread server([&] {
        RunLoop loop;
        // Installed before ss_ipc_init, so the counter is in place when the sockets start to
        // serve. The handler runs against `received`, which lives until the server thread is
        // joined.
        ss_ipc_set_onaccess_threat_handler(
            [&received](const notification::NotificationRecord&) { ++received; });
        ss_ipc_init(loop);
        // Written before `serving` is set and read by the main thread only after it has seen that
        // flag, so the plain variable needs no lock.
        serverLoop = loop.ref();
        serving = true;
        loop.run();
        ss_ipc_destroy();
    });
    while (!serving) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TrivialListener floor(root / "floor.sock");
    std::string ours = root / "var/run/com.tavrel.kvq.ipc";
    for (int round = 0; round < 3; ++round) {
        // Both sides run within each round, so a slow drift in machine load touches them about
        // equally.
        double oursRate = sendFromEightSenders(ours, received);
        double floorRate = sendFromEightSenders(floor.path, floor.received);
        std::printf("records/s from %d senders: ours %.0f, floor %.0f, ratio %.2f\n", kSenders,
                    oursRate, floorRate, oursRate / floorRate);
    }
    // The server thread sits in loop.run() until this stop, then destroys the sockets while its
    // loop still exists. Joining without it would not return.
    serverLoop.stop();
    server.join();
}

// Lines per second of ss_log_log with texts of `linesPerText` lines, against plain appends of the
// same lines.
void benchLogLines(const testing::ScopedTempDir& root, int linesPerText) {
    ss_log_init();
    const std::string line(120, 'x');
    std::string text;
    for (int i = 0; i < linesPerText; ++i) {
        text += line + "\n";
    }
    // With O_APPEND each write goes to the current end of file, so after the ftruncate below
    // writing restarts at offset zero instead of leaving a hole.
    UniqueFd plain(
        ::open((root / "plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // Prefix, line and newline come to 20 + 120 + 1 = 141 bytes for each floor write.
    const std::string formatted = "com.tavrel.vigimon: " + line + "\n";
    for (int round = 0; round < 3; ++round) {
        long ours = 0;
        auto start = Clock::now();
        while (Clock::now() - start < kRound) {
            // The clock is read once per 1000 calls to keep its cost out of the rate. A batch may
            // run past kRound, which is why the rate divides by the time really elapsed.
            for (int i = 0; i < 1000; ++i) {
                ss_log_log(5, "com.tavrel.vigimon", text);
            }
            // Counts lines, not calls: a batch of three-line texts adds 3000, while the floor
            // below adds 1000 for its single-line writes.
            ours += 1000L * linesPerText;
        }
        double oursRate = ours / std::chrono::duration<double>(Clock::now() - start).count();
        long floor = 0;
        start = Clock::now();
        while (Clock::now() - start < kRound) {
            for (int i = 0; i < 1000; ++i) {
                if (::write(plain.get(), formatted.data(), formatted.size()) < 0) {
                    std::perror("write");
                }
            }
            floor += 1000;
        }
        double floorRate = floor / std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("log lines/s (%d-line texts): ours %.0f, floor %.0f, ratio %.2f\n",
                    linesPerText, oursRate, floorRate, oursRate / floorRate);
        ss_log_purge();
        // Empties the plain file between rounds so that each starts from the same size.
        if (::ftruncate(plain.get(), 0) != 0) {
            std::perror("ftruncate");
        }
    }
    ss_log_destroy();
}

} // namespace

static int runBenchmarks() {
    testing::ScopedTempDir root;
    // The variable and the var/run directory have to be in place before the benchmarks start their
    // services. The directory object is declared first, so it is destroyed after the variable is
    // restored.
    testing::ScopedEnv rootEnv("TAVREL_ROOT", root.path().c_str());
    std::filesystem::create_directories(root / "var/run");
    benchRecords(root);
    benchLogLines(root, 1);
    benchLogLines(root, 3);
    return 0;
}

int main() {
    return tavrel::bench::runReportingFailure([&] { return runBenchmarks(); });
}
