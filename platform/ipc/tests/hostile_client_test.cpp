// A local user against a service: bursts of calls, frames that swell when decoded, frames left
// unfinished, connections held by the hundred and names squatted. The service is the test server
// as a child process under a temporary root; the clients that must be a plain user run through
// setpriv. Each test states the figure it holds the service to.
#include "platform/ipc/connection.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/ipc/name_registry.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/server.h"
#include "platform/ipc/tests/raw_client.h"
#include "platform/ipc/tests/service_fixture.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel::ipc {
namespace {

using namespace std::chrono_literals;
using tavrel::UniqueFd;
using tavrel::testing::ChildProcess;
using testing::callFrame;
using testing::rawConnection;
using testing::sendAll;
using testing::serverClosed;

using SteadyClock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), -1 when unreadable.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

class HostileClientTest : public testing::ServiceFixture {
  protected:
    // The longest of `calls` echo round trips of `client`, one every 20 ms.
    static std::chrono::milliseconds slowestEcho(Proxy& client, int calls) {
        SteadyClock::duration slowest{};
        for (int call = 0; call < calls; ++call) {
            const auto start = SteadyClock::now();
            EXPECT_EQ(client.call("echo:", {call}), Argument(call));
            slowest = std::max(slowest, SteadyClock::now() - start);
            std::this_thread::sleep_for(20ms);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
    }

    // Lets a plain user reach the service folders under the temporary root.
    void openRootToPlainUsers() {
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        ASSERT_NE(paths::ensureDirectory(registeredNameDirectory(), 0, 0, 01777),
                  paths::CreateResult::Failed);
    }
};

// 215 KiB of two-way calls, each costing the server a millisecond.
std::vector<std::uint8_t> burstOfCalls() {
    std::vector<std::uint8_t> burst;
    for (std::uint64_t sequence = 1; burst.size() < 215 * 1024; ++sequence) {
        const std::vector<std::uint8_t> frame =
            callFrame(sequence, "sleepFor:", {encodeOperand(Operand::byCopy(1))});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    return burst;
}

TEST_F(HostileClientTest, ABurstOfCallsDoesNotHoldAnotherClientBehindIt) {
    struct Case {
        const char* what;
        bool hangUp; // the burst's writer leaves at once: its calls are not served
    };
    const std::vector<std::uint8_t> burst = burstOfCalls();
    for (const Case& test : {Case{"written, then hung up", true}, Case{"writer stays", false}}) {
        auto server = startServer();
        std::shared_ptr<Proxy> steady = connect();
        ASSERT_NE(steady, nullptr);
        // What the machine's own load costs a call, so that only the burst's share is judged.
        const std::chrono::milliseconds quiet = slowestEcho(*steady, 20);
        UniqueFd attacker = rawConnection(name_);
        ASSERT_TRUE(attacker);
        std::thread writer([&] {
            sendAll(attacker.get(), burst);
            if (test.hangUp) {
                attacker.reset();
            }
        });
        std::this_thread::sleep_for(20ms);
        const std::chrono::milliseconds during = slowestEcho(*steady, 20);
        writer.join();
        const std::chrono::milliseconds after = slowestEcho(*steady, 5);
        std::printf("figure: burst %s: slowest echo %lld ms without it, %lld ms during, %lld ms "
                    "after\n",
                    test.what, static_cast<long long>(quiet.count()),
                    static_cast<long long>(during.count()), static_cast<long long>(after.count()));
        // The burst's calls sleep a millisecond each: served ahead of the steady client, they
        // would hold it over a second. A busy machine alone added 60 ms to the slowest echo.
        EXPECT_LT(during, quiet + 500ms) << test.what;
        EXPECT_LT(after, quiet + 500ms) << test.what;
    }
}

// A binary property list of `references` references to one data object of `dataSize` bytes:
// about dataSize + references bytes that decode to dataSize * references.
std::vector<std::uint8_t> amplifyingPayload(std::size_t dataSize, std::size_t references) {
    std::vector<std::uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto appendBigEndian = [&bytes](std::uint64_t value, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    const std::uint64_t dataOffset = bytes.size();
    bytes.push_back(0x4F); // data, length follows as a 2-byte integer
    bytes.push_back(0x11);
    appendBigEndian(dataSize, 2);
    bytes.insert(bytes.end(), dataSize, 0x41);
    const std::uint64_t arrayOffset = bytes.size();
    bytes.push_back(0xAF); // array, count follows as a 2-byte integer
    bytes.push_back(0x11);
    appendBigEndian(references, 2);
    bytes.insert(bytes.end(), references, 0x00); // one-byte references to object 0
    const std::uint64_t offsetTable = bytes.size();
    appendBigEndian(dataOffset, 2);
    appendBigEndian(arrayOffset, 2);
    bytes.insert(bytes.end(), 6, 0);
    bytes.push_back(2); // offset width
    bytes.push_back(1); // reference width
    appendBigEndian(2, 8);
    appendBigEndian(1, 8); // the top object is the array
    appendBigEndian(offsetTable, 8);
    return bytes;
}

TEST_F(HostileClientTest, FramesThatSwellWhenDecodedAreRefusedWithinTheirBudget) {
    // 22 KiB that would decode to 121 MB; the budget allows one object per byte and 8 bytes of
    // data per byte, so the decoder stops at about 176 KiB and the connection is closed.
    const std::vector<std::uint8_t> payload = amplifyingPayload(11000, 11000);
    ASSERT_LT(payload.size(), 23u * 1024);
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(payload.size() >> 24),
                                       static_cast<std::uint8_t>(payload.size() >> 16),
                                       static_cast<std::uint8_t>(payload.size() >> 8),
                                       static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());

    auto server = startServer();
    std::shared_ptr<Proxy> steady = connect();
    ASSERT_NE(steady, nullptr);
    ASSERT_EQ(steady->call("echo:", {"warm"}), Argument("warm"));
    const long peakBefore = statusKiB(server->pid(), "VmHWM");
    for (int attack = 0; attack < 4; ++attack) {
        UniqueFd attacker = rawConnection(name_);
        ASSERT_TRUE(attacker);
        ASSERT_TRUE(sendAll(attacker.get(), frame));
        EXPECT_TRUE(serverClosed(attacker.get()));
    }
    EXPECT_EQ(steady->call("echo:", {"after"}), Argument("after"));
    const long growthKiB = statusKiB(server->pid(), "VmHWM") - peakBefore;
    std::printf("figure: 4 swelling frames of %zu bytes: peak memory grew by %ld KiB\n",
                payload.size(), growthKiB);
    EXPECT_LT(growthKiB, 16 * 1024) << "peak memory grew by " << growthKiB << " KiB";
}

TEST_F(HostileClientTest, UnfinishedFramesAreBoundedForTheProcessAndClosedAtTheirDeadline) {
    // 32 connections each start a frame of the largest size and stop one byte short. Together
    // they may hold kMaxPartialFrameBytes (64 MiB); every frame must be finished within the
    // request time-out (8 s here, well beyond the time the sends take).
    auto server = startServer({"--request-timeout", "8000"});
    std::shared_ptr<Proxy> steady = connect();
    ASSERT_NE(steady, nullptr);
    ASSERT_EQ(steady->call("echo:", {"warm"}), Argument("warm"));
    const long residentBefore = statusKiB(server->pid(), "VmHWM");

    const std::uint32_t length = kMaxFramePayload - 1;
    std::vector<std::uint8_t> unfinished = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    unfinished.resize(kFrameHeaderSize + length - 1, 0x41);
    std::vector<UniqueFd> attackers;
    int refused = 0;
    for (int attack = 0; attack < 32; ++attack) {
        UniqueFd attacker = rawConnection(name_);
        ASSERT_TRUE(attacker);
        refused += sendAll(attacker.get(), unfinished) ? 0 : 1;
        attackers.push_back(std::move(attacker));
    }
    EXPECT_GE(refused, 32 - static_cast<int>(kMaxPartialFrameBytes / kMaxFramePayload));
    EXPECT_EQ(steady->call("echo:", {"during"}), Argument("during"));
    const long growthKiB = statusKiB(server->pid(), "VmHWM") - residentBefore;
    const long budgetKiB = static_cast<long>(kMaxPartialFrameBytes / 1024);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer (scripts/tsan) keeps shadow memory beside every byte the server touches.
    constexpr long kShadowFactor = 4;
#else
    constexpr long kShadowFactor = 1;
#endif
    EXPECT_LT(growthKiB, (budgetKiB + 32 * 1024) * kShadowFactor)
        << "peak memory grew by " << growthKiB << " KiB";

    const auto start = SteadyClock::now();
    for (const UniqueFd& attacker : attackers) {
        EXPECT_TRUE(serverClosed(attacker.get()));
    }
    const auto closing =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    std::printf("figure: 32 unfinished frames: %d refused at once, peak memory grew by %ld KiB, "
                "the rest closed %lld ms later\n",
                refused, growthKiB, static_cast<long long>(closing.count()));
    EXPECT_LT(closing, 12s);
    EXPECT_EQ(steady->call("echo:", {"after"}), Argument("after"));
}

TEST_F(HostileClientTest, RootIsServedWhileAPlainUserHoldsItsShareOfConnections) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a plain user";
    }
    openRootToPlainUsers();
    auto server = startServer();
    std::unique_ptr<ChildProcess> hoarder = ChildProcess::start(
        tavrel::testing::asPlainUser({std::string(TAVREL_IPC_HOSTILE_CLIENT), "hold", name_, "1100",
                                      std::to_string(kMaxConnectionsPerUser)}));
    ASSERT_NE(hoarder, nullptr);
    const std::string kept = "held " + std::to_string(kMaxConnectionsPerUser);
    EXPECT_TRUE(hoarder->waitForLine(kept, 60s)) << "expected " << kept;
    ASSERT_TRUE(hoarder->waitForLine("ready", 60s));

    std::shared_ptr<Proxy> root = connect();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->call("echo:", {"root"}), Argument("root"));
}

TEST_F(HostileClientTest, ARootServiceRegistersWhateverAPlainUserLeavesInTheSharedFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a plain user";
    }
    openRootToPlainUsers();
    const std::string lockPath = registeredNameDirectory() + "/" + name_ + ".lock";
    for (const char* squat : {"squat-fifo", "squat-lock"}) {
        std::unique_ptr<ChildProcess> squatter = ChildProcess::start(tavrel::testing::asPlainUser(
            {std::string(TAVREL_IPC_HOSTILE_CLIENT), squat, lockPath}));
        ASSERT_NE(squatter, nullptr);
        ASSERT_TRUE(squatter->waitForLine("ready", kStartTimeout)) << squat;

        const auto start = SteadyClock::now();
        auto server = startServer();
        const auto registering =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        std::printf("figure: %s: registered in %lld ms\n", squat,
                    static_cast<long long>(registering.count()));
        EXPECT_LT(registering, 5s) << squat;
        std::shared_ptr<Proxy> client = connect();
        ASSERT_NE(client, nullptr) << squat;
        EXPECT_EQ(client->call("serverPid"), Argument(server->pid())) << squat;
        squatter->terminate();
        unlink(lockPath.c_str());
    }
}

} // namespace
} // namespace tavrel::ipc
