// The extension on the Linux kernel layer, driven through the real transports (kernel control
// and sysctl sockets) and the inject-access entry: no fanotify needed.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "kext/onaccess/kvq.h"
#include "platform/kernel/linux/fd_vnode.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::kvq::testing {
namespace {

using namespace std::chrono_literals;
using kernel::KAUTH_RESULT_DEFER;
using kernel::KAUTH_RESULT_DENY;
using kernel::KAUTH_VNODE_READ_DATA;

// Any pid other than ours: the daemon's own accesses are excluded by command 3 only.
constexpr kernel::Pid kReader = 1;
constexpr kernel::Uid kReaderUid = 501;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class InjectAccessTest : public ::testing::Test {
  protected:
    // Sleeps are cut short, so that a silent daemon costs a test little.
    explicit InjectAccessTest(std::chrono::milliseconds longestSleep = 300ms)
        : kernel({.longestSleep = longestSleep, .log = [](std::string_view) {}}) {}

    void SetUp() override {
        if (const std::string why = becomeRoot(); !why.empty()) {
            GTEST_SKIP() << "needs root (the extension takes connections and commands from root "
                            "only), and "
                         << why;
        }
        ASSERT_EQ(kvq_start(kernel, extension), 0);
        std::ofstream(dir / "file", std::ios::binary) << "0123456789";
    }
    void TearDown() override {
        if (extension) {
            daemon.disconnect();
            for (int attempt = 0; attempt < 500 && kvq_stop(*extension) == EBUSY; ++attempt) {
                std::this_thread::sleep_for(10ms); // the host's disconnect is asynchronous
            }
            kernel.waitForCallbacks();
        }
    }

    std::future<int> access(const std::string& path, kernel::Pid pid = kReader) {
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return std::async(std::launch::async, [this, pid, file = std::move(file)]() mutable {
            return kernel.injectAccess(std::move(file), pid, kReaderUid, KAUTH_VNODE_READ_DATA);
        });
    }

    tavrel::testing::ScopedRoot root;
    tavrel::testing::ScopedTempDir dir;
    kernel::host::LinuxKernel kernel;
    kvq_extension_ptr extension;
    TestDaemon daemon;
};

TEST_F(InjectAccessTest, DaemonReadsAndChangesTheFileAndItsVerdictIsTheAnswer) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    auto verdict = access(dir / "file");

    const auto request = daemon.nextRequest(5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, dir / "file");
    EXPECT_EQ(request->header.pid, static_cast<std::uint32_t>(kReader));
    EXPECT_EQ(request->header.action & KAUTH_VNODE_READ_DATA, KAUTH_VNODE_READ_DATA);
    EXPECT_EQ(remote_size(daemon), 10u);
    EXPECT_EQ(remote_read(daemon, 2, 5), "23456");

    const std::string patch = "ab";
    const auto written = daemon.request(KVQ_KCTL_REQ_WRITE, 0, 2, std::as_bytes(std::span(patch)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->header.error, 0u);
    EXPECT_EQ(written->header.count, 2u);
    const std::byte none[1] = {};
    const auto resized = daemon.request(KVQ_KCTL_REQ_SETSIZE, 4, 1, none);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->header.error, 0u);
    EXPECT_EQ(readFile(dir / "file"), "ab23");

    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    EXPECT_EQ(verdict.get(), KAUTH_RESULT_DENY);
}

TEST_F(InjectAccessTest, TheWaitingAccessorReadsTheAnswersItselfWithoutAHandOff) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    for (int round = 0; round < 20; ++round) {
        std::ofstream(dir / "file", std::ios::binary | std::ios::trunc) << "round " << round;
        auto verdict = access(dir / "file");
        ASSERT_TRUE(daemon.nextRequest(5s));
        EXPECT_EQ(remote_size(daemon), 7u + (round >= 10 ? 1u : 0u));
        ASSERT_TRUE(daemon.complete(round % 2 == 0 ? KVQ_RESULT_DENY : KVQ_RESULT_ALLOW));
        EXPECT_EQ(verdict.get(), round % 2 == 0 ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER);
    }
    const auto reads = kernel.controlReads();
    // Size requests and verdicts: every one read by the accessor that waited for it.
    EXPECT_EQ(reads.handOffs, 0u);
    EXPECT_GE(reads.byWaiters, 40u);
}

// The accessor takes the daemon's messages a run at a time: one too long for the extension is
// dropped on its own, and the ones behind it are served.
TEST_F(InjectAccessTest, AMessageTooLongForTheExtensionIsDroppedAndTheOnesBehindItServed) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    auto verdict = access(dir / "file");
    ASSERT_TRUE(daemon.nextRequest(5s));
    const std::vector<std::byte> tooLong(70'000);
    ASSERT_EQ(::send(daemon.fd(), tooLong.data(), tooLong.size(), 0),
              static_cast<ssize_t>(tooLong.size()));
    EXPECT_EQ(remote_read(daemon, 2, 5), "23456");
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    EXPECT_EQ(verdict.get(), KAUTH_RESULT_DENY);
}

// While the daemon asks for more than the verdict the accessor stays in the ordinary class: in
// the batch class an accessor that has just served a sweep of files waited scheduler ticks for
// every request on a busy machine.
TEST_F(InjectAccessTest, TheAccessorStaysInTheOrdinaryClassWhileTheDaemonAsksForMore) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    std::promise<pid_t> accessor;
    UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = std::async(std::launch::async, [&, file = std::move(file)]() mutable {
        accessor.set_value(::gettid());
        const int verdict =
            kernel.injectAccess(std::move(file), kReader, kReaderUid, KAUTH_VNODE_READ_DATA);
        return std::pair(verdict, ::sched_getscheduler(0));
    });
    const pid_t thread = accessor.get_future().get();
    ASSERT_TRUE(daemon.nextRequest(5s));
    EXPECT_EQ(::sched_getscheduler(thread), SCHED_OTHER);
    EXPECT_EQ(remote_read(daemon, 0, 4), "0123");
    EXPECT_EQ(::sched_getscheduler(thread), SCHED_OTHER);
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    const auto [verdict, schedulingAfter] = checked.get();
    EXPECT_EQ(verdict, KAUTH_RESULT_DENY);
    EXPECT_EQ(schedulingAfter, SCHED_OTHER);
}

// The interception's threads answer an access themselves (ByCaller), keep their claim of the
// daemon's unit idle, and release it only before they sleep.
TEST_F(InjectAccessTest, AnIdleClaimPassesToTheNextAccessorAndReleasedClaimsLetTheDaemonGo) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    const auto callerAnswered = [this](kernel::host::LinuxKernel::UnitRelease release) {
        auto vnode = std::make_shared<kernel::host::FdVnode>(
            UniqueFd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC)));
        const kernel::Credential reader{kReaderUid};
        const int verdict = kernel.authorize(reader, KAUTH_VNODE_READ_DATA,
                                             kernel::Context{kReader, reader}, vnode, release);
        kernel.settleAwaitedUnits();
        return verdict;
    };
    std::promise<void> letGo;
    std::promise<int> firstVerdict;
    // The first accessor keeps its settled claim while the second asks on the same unit.
    std::thread first([&] {
        firstVerdict.set_value(callerAnswered(kernel::host::LinuxKernel::UnitRelease::ByCaller));
        letGo.get_future().wait();
        kernel.releaseAwaitedUnits();
    });
    ASSERT_TRUE(daemon.nextRequest(5s));
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    auto firstAnswer = firstVerdict.get_future();
    ASSERT_EQ(firstAnswer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(firstAnswer.get(), KAUTH_RESULT_DEFER);

    auto second = std::async(std::launch::async, [&] {
        const int verdict = callerAnswered(kernel::host::LinuxKernel::UnitRelease::ByCaller);
        kernel.releaseAwaitedUnits();
        return verdict;
    });
    ASSERT_TRUE(daemon.nextRequest(5s));
    EXPECT_EQ(remote_size(daemon), 10u);
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    // Read by the second accessor itself: an idle claim it could not take over would leave the
    // answers unread until the wait ran out (and the open passed).
    EXPECT_EQ(second.get(), KAUTH_RESULT_DENY);
    const auto reads = kernel.controlReads();
    EXPECT_EQ(reads.handOffs, 0u);
    EXPECT_GE(reads.byWaiters, 3u);

    letGo.set_value();
    first.join();
    // Every claim given back: the session thread sees the daemon go, and the extension stops.
    daemon.disconnect();
    int stopped = EBUSY;
    tavrel::testing::eventually([&] { return (stopped = kvq_stop(*extension)) != EBUSY; });
    EXPECT_EQ(stopped, 0);
    kernel.waitForCallbacks();
    extension.reset();
}

// An accessor whose claim was still awaited when another thread's check asked on the same unit,
// and which then joins that check, gives its claim back before it sleeps: the daemon's requests
// of the check are answered while it waits (before, they went unread until the wait ran out).
// Waits as long as a busy machine may need between the steps below.
class InjectAccessPatientTest : public InjectAccessTest {
  protected:
    InjectAccessPatientTest() : InjectAccessTest(30'000ms) {}
};

TEST_F(InjectAccessPatientTest, AnAccessorThatJoinsAnotherChecksCheckLeavesTheUnitToIt) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    const auto authorize = [this] {
        auto vnode = std::make_shared<kernel::host::FdVnode>(
            UniqueFd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC)));
        const kernel::Credential reader{kReaderUid};
        return kernel.authorize(reader, KAUTH_VNODE_READ_DATA, kernel::Context{kReader, reader},
                                vnode, kernel::host::LinuxKernel::UnitRelease::ByCaller);
    };
    std::promise<int> firstVerdict;
    std::promise<void> checkAsked;
    std::promise<void> joining;
    std::promise<int> joinedVerdict;
    std::thread first([&] {
        firstVerdict.set_value(authorize()); // its claim stays awaited: not settled yet
        checkAsked.get_future().wait();
        kernel.settleAwaitedUnits();
        joining.set_value();
        joinedVerdict.set_value(authorize()); // joins the second thread's check
        kernel.settleAwaitedUnits();
        kernel.releaseAwaitedUnits();
    });
    ASSERT_TRUE(daemon.nextRequest(5s));
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_ALLOW));
    auto firstAnswer = firstVerdict.get_future();
    ASSERT_EQ(firstAnswer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(firstAnswer.get(), KAUTH_RESULT_DEFER);

    auto second = std::async(std::launch::async, [&] {
        const int verdict = authorize();
        kernel.settleAwaitedUnits();
        kernel.releaseAwaitedUnits();
        return verdict;
    });
    ASSERT_TRUE(daemon.nextRequest(5s));
    checkAsked.set_value();
    joining.get_future().wait();
    EXPECT_EQ(remote_size(daemon), 10u);
    ASSERT_TRUE(daemon.complete(KVQ_RESULT_DENY));
    EXPECT_EQ(second.get(), KAUTH_RESULT_DENY);
    auto joined = joinedVerdict.get_future();
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(joined.get(), KAUTH_RESULT_DENY);
    first.join();
}

TEST_F(InjectAccessTest, AccessesPassWithoutADaemonAndAfterTheTimeOut) {
    daemon.disconnect();
    TestDaemon controller;
    ASSERT_EQ(controller.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    // Connected but silent: the wait is cut to the host's longest sleep, then the open passes.
    EXPECT_EQ(access(dir / "file").get(), KAUTH_RESULT_DEFER);
    EXPECT_TRUE(controller.nextRequest(1s));
    controller.disconnect();
    // With nobody connected the open passes without a wait.
    EXPECT_EQ(access(dir / "file").get(), KAUTH_RESULT_DEFER);
}

TEST_F(InjectAccessTest, ExcludedCallerPassesUnheld) {
    ASSERT_EQ(daemon.connect(), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_ACTIVATE), 0);
    ASSERT_EQ(kvq_command(KVQ_CMD_EXCLUDE_SELF), 0);
    EXPECT_EQ(access(dir / "file", ::getpid()).get(), KAUTH_RESULT_DEFER);
    EXPECT_FALSE(daemon.nextRequest(100ms));
}

} // namespace
} // namespace tavrel::kvq::testing
