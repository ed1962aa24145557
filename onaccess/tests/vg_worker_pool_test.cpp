// The worker pool: its sizes, growth, retirement on a manual clock, the joining of retired
// threads, the order of its stop as the extension receives it, the load of a missing
// extension, and its recovery when the extension's host dies.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "onaccess/tests/worker_fixture.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/paths/paths.h"
#include "platform/testsupport/eventually.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::onaccess::testing {
namespace {

using orvex::testdouble::ScriptedScan;

constexpr std::uint32_t kPoolRead = kernel::KAUTH_VNODE_READ_DATA;

using tavrel::testing::eventually;

// Waits until the pool's workers have timed out (and checked whether to retire) `count` more
// times.
void waitForCheckedTimeouts(std::uint64_t count) {
    const std::uint64_t before = vg_worker_get_counts().checkedTimeouts;
    ASSERT_TRUE(
        eventually([&] { return vg_worker_get_counts().checkedTimeouts - before >= count; }));
}

class PoolTest : public WorkerTest {
  protected:
    void unloadInProcessExtension() {
        ASSERT_EQ(kvq::kvq_stop(*extension), 0);
        kernel.waitForCallbacks();
        extension.reset();
    }

    // Detections whose reports each hold their worker inside its check until released. (The
    // engine double serialises its calls, so a worker cannot be held inside a scan while
    // another one grows the pool.)
    void scriptHeldScans(int count) {
        for (int i = 0; i < count; ++i) {
            ScriptedScan scan;
            scan.result = ORVEX_S_THREAT;
            scan.items.emplace_back();
            withScript([&](auto& current) { current.scans.push_back(scan); });
        }
        duringReport = [this] {
            while (!released) {
                std::this_thread::sleep_for(1ms);
            }
        };
    }

    // Starts `count` accesses one after the other, each once a worker is free to take it.
    std::vector<std::future<int>> busyWorkers(int count) {
        std::vector<std::future<int>> accesses;
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(eventually([&] { return vg_worker_get_counts().connected > i; }));
            const std::string path = makeFile("busy" + std::to_string(i));
            accesses.push_back(
                std::async(std::launch::async, [this, path] { return access(path, kPoolRead); }));
            EXPECT_TRUE(eventually([&] { return vg_worker_get_counts().active > i; }));
        }
        return accesses;
    }

    void release(std::vector<std::future<int>>& accesses) {
        released = true;
        for (auto& access : accesses) {
            EXPECT_EQ(access.get(), kernel::KAUTH_RESULT_DENY);
        }
        EXPECT_TRUE(eventually([] { return vg_worker_get_counts().active == 0; }));
    }

    // A pool of one worker at least and `workers` at most, on short waits, grown to its
    // maximum by as many held scans.
    void growWorkersThatScannedOnceEach(int workers) {
        minimum = 1;
        maximum = workers;
        waitTimeout = 20ms;
        startPool();
        scriptHeldScans(workers);
        auto accesses = busyWorkers(workers);
        release(accesses);
    }

    std::atomic<bool> released{false};
};

TEST_F(PoolTest, AMinimumAboveTheMaximumStartsTheMinimumAndNeverGrows) {
    minimum = 10;
    maximum = 4;
    startPool();
    scriptHeldScans(10);
    auto accesses = busyWorkers(10);
    const vg_worker_counts counts = vg_worker_get_counts();
    EXPECT_EQ(counts.maximum, 10);
    EXPECT_EQ(counts.live, 10);
    EXPECT_EQ(counts.connected, 10);
    release(accesses);
    EXPECT_EQ(vg_worker_get_counts().live, 10);
}

TEST_F(PoolTest, GrowsWhileEveryWorkerIsBusyUpToTheMaximum) {
    minimum = 1;
    maximum = 3;
    startPool();
    EXPECT_EQ(vg_worker_get_counts().live, 1);
    scriptHeldScans(3);
    auto accesses = busyWorkers(3);
    // The third check found every worker busy at the maximum: nobody was started for it.
    EXPECT_EQ(vg_worker_get_counts().live, 3);
    release(accesses);
    EXPECT_EQ(vg_worker_get_counts().live, 3);
}

TEST_F(PoolTest, IdleWorkersRetireDownToTheMinimumOnly) {
    growWorkersThatScannedOnceEach(3);
    // Time-outs come and go, but nobody has been idle for 300 s yet.
    waitForCheckedTimeouts(6);
    EXPECT_EQ(vg_worker_get_counts().live, 3);

    clockSeconds += 301;
    EXPECT_TRUE(eventually([] { return vg_worker_get_counts().live == 1; }));
    waitForCheckedTimeouts(3);
    EXPECT_EQ(vg_worker_get_counts().live, 1);
    EXPECT_TRUE(eventually([] { return vg_worker_get_counts().unjoined == 0; }));
    // The one left still answers.
    EXPECT_EQ(access(makeFile("after"), kPoolRead), kernel::KAUTH_RESULT_DEFER);
}

TEST_F(PoolTest, TheScansOfRetiredWorkersCountUntilTheDisable) {
    growWorkersThatScannedOnceEach(3);
    EXPECT_EQ(vg_worker_scanned(), 3u);

    clockSeconds += 301;
    EXPECT_TRUE(eventually([] { return vg_worker_get_counts().live == 1; }));
    EXPECT_EQ(vg_worker_scanned(), 3u);
    EXPECT_EQ(vg_worker_disable(), 3u);
    EXPECT_EQ(vg_worker_scanned(), 0u);
}

TEST_F(PoolTest, ARetiredThreadIsJoinedOnlyWhileScanningIsEnabled) {
    growWorkersThatScannedOnceEach(2);
    vg_worker_disable();
    clockSeconds += 301;
    EXPECT_TRUE(eventually([] { return vg_worker_get_counts().live == 1; }));
    waitForCheckedTimeouts(3); // the survivor's time-outs join nothing meanwhile
    EXPECT_EQ(vg_worker_get_counts().unjoined, 1);

    vg_worker_enable();
    vg_worker_update(); // the next pool operation joins it
    EXPECT_EQ(vg_worker_get_counts().unjoined, 0);
}

TEST_F(PoolTest, StopDeactivatesFirstAndRemovesTheExclusionLast) {
    minimum = 2;
    maximum = 2;
    startPool();
    vg_worker_stop();
    poolStarted = false;
    std::lock_guard guard(lock);
    EXPECT_EQ(commands,
              (std::vector<std::uint32_t>{kvq::KVQ_CMD_PROBE, kvq::KVQ_CMD_EXCLUDE_SELF,
                                          kvq::KVQ_CMD_DEACTIVATE, kvq::KVQ_CMD_INCLUDE_SELF}));
}

TEST_F(PoolTest, AMissingExtensionIsLoadedEveryMinuteUntilItComes) {
    unloadInProcessExtension();
    std::atomic<int> loads{0};
    loadExtension = [this, &loads] {
        if (++loads <= 61) {
            return ENOENT;
        }
        return kvq::kvq_start(kernel, extension);
    };
    startPool();
    EXPECT_EQ(loads, 62);
    EXPECT_EQ(vg_worker_get_counts().loadAttempts, 61u);
    EXPECT_EQ(access(makeFile("file"), kPoolRead), kernel::KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 1);
}

// Whether fanotify permission events can mark a folder here.
bool canIntercept() {
    if (::geteuid() != 0) {
        return false;
    }
    UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(group);
}

// The error number of an open by a forked child, 0 when it opened.
int openInChild(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(PoolTest, AKilledHostIsLoadedAgainAndChecksAreAnsweredAgain) {
    unloadInProcessExtension();
    const bool intercepting = canIntercept();
    const std::string folder = paths::resolve(paths::kKernelExtensionsDir);
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/com.tavrel.kext.kvq";
    std::ofstream(program) << "#!/bin/sh\necho $$ > " << root.path() << "/host.pid\nexec "
                           << TAVREL_KVQ_HOST << " \"$@\"\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto hostPid = [this] {
        std::ifstream in(root.path() + "/host.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    std::vector<std::string> arguments;
    if (intercepting) {
        arguments = {"--mark-directory", dir.path()};
    }
    loadExtension = [arguments] {
        return kernel::client::loadExtension("com.tavrel.kext.kvq", {.arguments = arguments});
    };
    minimum = 2;
    maximum = 2;
    startPool();
    const pid_t first = hostPid();
    ASSERT_GT(first, 0);

    ::kill(first, SIGKILL);
    ASSERT_TRUE(kvq::testing::waitForExit(first, 30s));
    EXPECT_TRUE(eventually([this] { return cameBack == 1; }));
    // Told once a worker is connected to the new host, which refuses an activation before.
    EXPECT_GE(connectedWhenCameBack.load(), 1);
    EXPECT_TRUE(eventually([] { return vg_worker_get_counts().connected == 2; }));
    EXPECT_NE(hostPid(), first);
    EXPECT_EQ(vg_worker_get_counts().extensionReloads, 1u);
    {
        std::lock_guard guard(lock);
        // Probe and exclusion at start, probe and exclusion again for the new host.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), kvq::KVQ_CMD_EXCLUDE_SELF), 2);
    }
    if (intercepting) {
        // The control resends the configuration when told the extension came back.
        ASSERT_EQ(kvq::testing::kvq_command(kvq::KVQ_CMD_ACTIVATE), 0);
        const std::string path = makeFile("guarded");
        ScriptedScan infected;
        infected.result = ORVEX_S_THREAT;
        infected.items.emplace_back();
        withScript([&](auto& current) { current.scans = {infected}; });
        EXPECT_EQ(openInChild(path), EPERM);
        EXPECT_EQ(scans(), 1);
    }
    vg_worker_stop();
    poolStarted = false;
    ::kill(hostPid(), SIGTERM);
}

} // namespace
} // namespace tavrel::onaccess::testing
