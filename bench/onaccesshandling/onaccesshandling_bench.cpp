// Runner: on-access alerts through the scan server's notification socket into the on-access
// handling (settings read, report, threat list on SQLite, product log, log record, alert posted),
// against plain intake of the same records by the same socket (a handler that only counts), in
// the same run and alternating rounds:
// - records per second from 4 senders, each a connect, one 2848-byte record and close;
// - p50 and p90 latency from the send of one record to its alert being posted (ours) or to the
//   handler being called (floor), one record at a time.
// Each record names another file, so every alert lists a new threat (the list holds 200, so past
// that each one also evicts the oldest). Root only: the socket takes type-1 records from root.
#include "bench/support/report_failure.h"
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/notifysocket/ss_ipc.h"
#include "scanserver/onaccesshandling/on_access_handling.h"
#include "scanserver/productlog/ss_log.h"
#include "scanserver/quarantine/quarantine_data_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;
constexpr auto kRound = std::chrono::milliseconds(1500);
constexpr int kLatencySamples = 400;

std::atomic<bool> gHandling{false};
std::atomic<long> gHandled{0};
std::atomic<long> gSerial{0};

notification::NotificationRecord recordFor(long serial) {
    const std::string path = "/tmp/tavrel-bench/file-" + std::to_string(serial);
    return notification::makeThreatRecord({path, "", "Bench.Threat", "", 0, 1, 0, 0},
                                          notification::Source::OnAccess,
                                          notification::recordTimeNow());
}

double recordsPerSecond(const std::string& socket) {
    const long before = gHandled;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&] {
            while (!stop) {
                // Refused or dropped sends are part of the load being measured.
                static_cast<void>(notification::sendRecord(socket, recordFor(gSerial++),
                                                           notification::SendManner::Plain));
            }
        });
    }
    std::this_thread::sleep_for(kRound);
    stop = true;
    for (auto& sender : senders) {
        sender.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Records still queued when the round ends drain before the next one is timed.
    long last = -1;
    while (last != gHandled) {
        last = gHandled;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return static_cast<double>(gHandled - before) / seconds;
}

// p50 and p90 in microseconds, one record in flight at a time.
std::pair<double, double> latency(const std::string& socket) {
    std::vector<double> micros;
    for (int i = 0; i < kLatencySamples; ++i) {
        const long target = gHandled + 1;
        const auto start = Clock::now();
        if (notification::sendRecord(socket, recordFor(gSerial++), notification::SendManner::Plain)
                .status != notification::SendStatus::Sent) {
            // Nothing would ever be handled: waiting for it would hang the run.
            std::fprintf(stderr, "latency: a record could not be sent\n");
            std::exit(1);
        }
        while (gHandled < target) {
            std::this_thread::yield();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

} // namespace

static int runBenchmarks() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the socket takes type-1 records from root only\n");
        return 1;
    }
    testing::ScopedTempDir root;
    testing::ScopedEnv rootEnv("TAVREL_ROOT", root.path().c_str());
    std::filesystem::create_directories(root / "var/run");
    std::filesystem::create_directories(root / "Library/Tavrel Anti-Virus");

    RunLoopRef serverLoop;
    std::atomic<bool> serving{false};
    std::thread server([&] {
        RunLoop loop;
        ss_log_init();
        quarantine::QuarantineThreatList threatList(
            std::make_unique<quarantine::KVQQuarantineDataStore>([] { return pl::Date::now(); }),
            [] { return pl::Date::now(); }, [] { return std::optional<std::time_t>(0); });
        onaccesshandling::OnAccessHandling::Environment environment;
        environment.loop = &loop;
        environment.threatList = &threatList;
        environment.outputs = onaccesshandling::daemonOutputs();
        const auto post = environment.outputs.postAlert;
        environment.outputs.postAlert = [post](const std::string& name,
                                               const pl::Dictionary& userInfo) {
            post(name, userInfo);
            ++gHandled;
        };
        onaccesshandling::OnAccessHandling handling(std::move(environment));
        threatList.setOnAccess(&handling);
        ss_ipc_set_onaccess_threat_handler([&handling](const notification::NotificationRecord& r) {
            if (gHandling) {
                handling.onaccessDetection(r);
            } else {
                ++gHandled;
            }
        });
        ss_ipc_init(loop);
        serverLoop = loop.ref();
        serving = true;
        loop.run();
        ss_ipc_destroy();
        ss_log_destroy();
    });
    while (!serving) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string socket = root / "var/run/com.tavrel.kvq.ipc";
    for (int round = 0; round < 3; ++round) {
        gHandling = true;
        const double oursRate = recordsPerSecond(socket);
        const auto [oursP50, oursP90] = latency(socket);
        gHandling = false;
        const double floorRate = recordsPerSecond(socket);
        const auto [floorP50, floorP90] = latency(socket);
        std::printf("records/s from %d senders: ours %.0f, floor %.0f, ratio %.3f\n", kSenders,
                    oursRate, floorRate, oursRate / floorRate);
        std::printf("record -> alert p50: ours %.0f us (p90 %.0f), floor %.0f us (p90 %.0f), "
                    "ratio %.1f\n",
                    oursP50, oursP90, floorP50, floorP90, oursP50 / floorP50);
    }
    serverLoop.stop();
    server.join();
    return 0;
}

int main() {
    return tavrel::bench::runReportingFailure([&] { return runBenchmarks(); });
}
