// The pool with real TavrelAVAgent workers: one per uid and gid, leases that keep a worker from
// quitting, retirement that keeps old workers until idle and starts new ones, thread workers for
// root only, and the end of a worker that cannot be launched.
#include "platform/notify/local_center.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavrel::RunLoop;
using tavrel::scanserver::ScanWorker;
using tavrel::scanserver::ScanWorkerPool;
using tavrel::scanserver::WorkerLease;

namespace {

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "workers change identity: root only";
        ScanWorker::setWorkerProgramPath(TAVREL_AV_AGENT);
    }
    void TearDown() override { ScanWorker::setWorkerProgramPath(""); }
    bool alive(pid_t pid) {
        // The worker's end: its process is reaped by the pool's loop.
        return ::kill(pid, 0) == 0;
    }
    bool waitFor(const std::function<bool()>& done) { return loop_.runUntil(done, 30s, 20ms); }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
};

} // namespace

TEST_F(PoolTest, OneWorkerPerUserAndGroup) {
    ScanWorkerPool pool(loop_, 1h);
    auto first = pool.workerForUser(65534, 65534);
    EXPECT_EQ(pool.workerForUser(65534, 65534), first);
    auto otherGroup = pool.workerForUser(65534, 0);
    EXPECT_NE(otherGroup, first);
    EXPECT_NE(first->workerPID(), 0);
    EXPECT_EQ(pool.activeCount(), 2u);
    EXPECT_EQ(ScanWorkerPool::dictionaryKeyForUser(65534, 0), "65534:0");
    // Group 0 for a plain user: the child refuses to run and the worker leaves the pool.
    ASSERT_TRUE(waitFor([&] { return otherGroup->hasTerminated(); }));
    ASSERT_TRUE(waitFor([&] { return otherGroup->exitStatus().has_value(); }));
    EXPECT_TRUE(otherGroup->exitStatus()->exitedWith(1));
    EXPECT_EQ(pool.activeCount(), 1u);
}

TEST_F(PoolTest, LeasesKeepWorkersAndRetirementStartsNewOnes) {
    ScanWorkerPool pool(loop_, 1h);
    auto old = pool.workerForUser(0, 0);
    const pid_t oldPid = old->workerPID();
    WorkerLease runningScan(old);
    old.reset();
    pool.retireCurrentWorkers();
    auto fresh = pool.workerForUser(0, 0);
    EXPECT_NE(fresh->workerPID(), oldPid);
    EXPECT_EQ(pool.activeCount(), 2u);
    const pid_t freshPid = fresh->workerPID();
    fresh.reset();

    // Only the idle new worker quits; the leased old one keeps running its scan.
    pool.cleanupWorkers();
    EXPECT_EQ(pool.activeCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return !alive(freshPid); }));
    EXPECT_TRUE(alive(oldPid));
    EXPECT_EQ(pool.quittingCount(), 0u) << "a quit worker leaves the pool when it ends";

    runningScan.reset();
    pool.cleanupWorkers();
    ASSERT_TRUE(waitFor([&] { return !alive(oldPid); }));
    EXPECT_EQ(pool.activeCount() + pool.quittingCount(), 0u);
}

TEST_F(PoolTest, IdleWorkersQuitAtATimerFiring) {
    ScanWorkerPool pool(loop_, 200ms);
    const pid_t pid = pool.workerForUser(0, 0)->workerPID();
    ASSERT_TRUE(waitFor([&] { return !alive(pid); }));
    EXPECT_EQ(pool.activeCount() + pool.quittingCount(), 0u);
}

TEST_F(PoolTest, ThreadWorkersOnlyForRoot) {
    tavrel::testing::ScopedEnv threads("ScanWorkersInThreads", "1");
    ScanWorkerPool pool(loop_, 1h);
    auto root = pool.workerForUser(0, 0);
    EXPECT_TRUE(root->isThread());
    EXPECT_EQ(root->workerPID(), 0);
    auto plain = pool.workerForUser(65534, 65534);
    EXPECT_FALSE(plain->isThread());
    EXPECT_NE(plain->workerPID(), 0);
    pool.quitAll();
    ASSERT_TRUE(waitFor([&] { return pool.activeCount() + pool.quittingCount() == 0; }));
}

TEST_F(PoolTest, AWorkerThatCannotLaunchEndsFromTheLoop) {
    ScanWorker::setWorkerProgramPath(root_.path() + "/missing/TavrelAVAgent");
    ScanWorkerPool pool(loop_, 1h);
    int ends = 0;
    auto observation = tavrel::notify::LocalNotificationCenter::defaultCenter().addObserver(
        "ScanWorkerDidTerminateNotification", nullptr, [&](const auto&) { ++ends; });
    auto worker = pool.workerForUser(0, 0);
    EXPECT_EQ(ends, 0) << "announced from the loop, after the caller has used the worker";
    ASSERT_TRUE(waitFor([&] { return ends == 1; }));
    EXPECT_EQ(pool.activeCount(), 0u);
}
