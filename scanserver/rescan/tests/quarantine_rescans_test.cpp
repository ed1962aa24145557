// Rescans through a real root worker (TavrelAVAgent) with the scan dispatch of this process as
// its delegate, over a threat list in a temporary root.
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/testsupport/eventually.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/rescan/quarantine_rescans.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <thread>

using namespace tavrel::scanserver::testing;
using tavrel::quarantine::FullRootScan;
using tavrel::quarantine::KVQQuarantineDataStore;
using tavrel::quarantine::QuarantineThreatList;
using tavrel::quarantine::RemovalRequester;
using tavrel::quarantine::WorkerPrivilege;
using tavrel::quarantine::testing::RecordingListener;
using tavrel::quarantine::testing::TestWallClock;
using tavrel::quarantine::testing::threatEvent;
using tavrel::quarantine::testing::with;
using tavrel::rescan::QuarantineRescans;
using tavrel::scanserver::ScanServer;
using tavrel::scanserver::ScanWorker;
using tavrel::scanserver::ScanWorkerPool;

namespace {

// Runs QuarantineRescans over a real threat list, scan server and worker pool, and judges each
// rescan by the removal notices that the listener recorded. The fixture joins these objects on one
// run loop and links the rescans back into the list and the server. A test lists threats, starts a
// rescan, pumps the loop until none is pending and compares ids and reasons. The last test builds
// the same objects by hand on a manual clock. The boot time 1.5e9 lies between the two detection
// dates in use, 1.0e9 before it and 1.9e9 after it.
constexpr double kBootTime = 1.5e9;

class QuarantineRescansTest : public DaemonFixture {
  protected:
    // The order follows the references: the server takes the pool and the list, and the rescans
    // take all three. The list and the server learn of the rescans last, through setRescans,
    // because the rescans need both of them to be built.
    void SetUp() override {
        DaemonFixture::SetUp();
        ScanWorker::setWorkerProgramPath(kBundleFolder + "/TavrelAVAgent");
        std::filesystem::create_directories(root_.path() + "/store");
        pool_ = std::make_unique<ScanWorkerPool>(loop_, 1h);
        // The boot time is injected, so the reboot rule gives the same answer whatever the uptime
        // of the test machine.
        threatList_ = std::make_unique<QuarantineThreatList>(
            std::make_unique<KVQQuarantineDataStore>(root_.path() + "/store", clock_.clock()),
            clock_.clock(), [] { return std::optional<std::time_t>(kBootTime); });
        threatList_->setListener(&listener_);
        server_ = std::make_unique<ScanServer>(loop_, *pool_, threatList_.get());
        rescans_ = std::make_unique<QuarantineRescans>(loop_, *threatList_, *pool_, *server_);
        threatList_->setRescans(rescans_.get());
        server_->setRescans(rescans_.get());
    }
    // The workers end first, while the server that serves as the rescan worker's delegate still
    // exists; the loop has to run for their ends to be counted. The list outlives the rescans
    // here, so its pointer to them is cleared before they are destroyed. The program path is
    // static state of ScanWorker and is reset for later tests.
    void TearDown() override {
        pool_->quitAll();
        waitFor([&] { return pool_->activeCount() + pool_->quittingCount() == 0; }, 30s);
        threatList_->setRescans(nullptr);
        rescans_.reset();
        server_.reset();
        ScanWorker::setWorkerProgramPath("");
        DaemonFixture::TearDown();
    }

    // Lists a root report of the threat found in the file; its id.
    std::uint64_t list(const std::string& name, const std::string& path,
                       std::vector<std::pair<std::string_view, pl::Value>> extra = {}) {
        pl::Dictionary event = threatEvent(name, {path});
        // The default date is after the boot time. The extra pairs are applied afterwards, so a
        // test can replace it, as the Worm.Old threat does with 1.0e9.
        event[std::string(scankit::QDMThreatDateDetected)] = pl::Date::fromUnixTime(1.9e9);
        for (auto& [key, value] : extra) {
            event = with(std::move(event), key, std::move(value));
        }
        const auto identifier =
            threatList_->handleThreatDetailsMessage(event, WorkerPrivilege::Root);
        EXPECT_TRUE(identifier);
        // An event that the list refuses fails the expectation above and yields id 0, so the test
        // goes on to its other checks.
        return identifier.value_or(0);
    }
    // Clearing the notices first limits removals() to this one rescan. The wait ends after an
    // abort as well as after a completed rescan, so the callers tell the two apart by the notices.
    // A timeout fails the test but returns only from this helper.
    void rescanToEnd(bool afterFullRootScan = false) {
        listener_.notices.clear();
        rescans_->rescanAllThreatsAfterFullRootScanCompleted(afterFullRootScan);
        ASSERT_TRUE(waitFor([&] { return !rescans_->isRescanPending(); }));
    }
    // Ids of every removal notice since the last rescan, with their reasons.
    std::vector<std::pair<std::vector<std::uint64_t>, std::string>> removals() const {
        std::vector<std::pair<std::vector<std::uint64_t>, std::string>> found;
        for (const auto& notice : listener_.notices) {
            // Notices of other kinds are skipped and the order is kept, so a comparison also
            // checks which removal came first.
            if (notice.kind == "removed") {
                found.emplace_back(notice.identifiers, notice.reason);
            }
        }
        return found;
    }
    // The tests list this path without creating the file, which stands for a threat whose file was
    // deleted.
    std::string gonePath(const std::string& name) const { return scanFolder_ + "/" + name; }

    TestWallClock clock_;
    // Declared before the threat list, which is given its address, so that it is destroyed after
    // the list.
    RecordingListener listener_;
    std::unique_ptr<ScanWorkerPool> pool_;
    std::unique_ptr<QuarantineThreatList> threatList_;
    std::unique_ptr<ScanServer> server_;
    std::unique_ptr<QuarantineRescans> rescans_;
};

using Removals = std::vector<std::pair<std::vector<std::uint64_t>, std::string>>;

// On-access as the rescan meets it: every open of one file by another process is refused
// (EPERM), through a fanotify permission mark on the file.
class RefusedOpens {
  public:
    // Permission events need a group of the content class and the privilege to open one. The
    // answering thread starts only when both descriptors and the mark are in place; on a failure
    // the reason is kept and no thread runs.
    explicit RefusedOpens(const std::string& path)
        : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)),
          stop_(::eventfd(0, EFD_CLOEXEC)) {
        if (!group_ || !stop_ ||
            ::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) !=
                0) {
            reason_ = std::string("fanotify permission events unavailable: ") + strerror(errno);
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    // Writing to the eventfd makes it readable, which wakes the poll without a timeout in
    // answer(). The join comes before the members are destroyed, so the thread never uses a closed
    // descriptor.
    ~RefusedOpens() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
            thread_.join();
        }
    }
    RefusedOpens(const RefusedOpens&) = delete;
    RefusedOpens& operator=(const RefusedOpens&) = delete;
    const std::string& unavailable() const { return reason_; }
    int refused() const { return refused_; }

  private:
    void answer() {
        pollfd waits[2] = {{group_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // The kernel's records are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(fanotify_event_metadata) char buffer[4096];
        // The stop descriptor is checked before each read and wins when both are ready. Opens
        // still waiting then are let through by the kernel once the group is closed.
        while (::poll(waits, 2, -1) >= 0 && (waits[1].revents & POLLIN) == 0) {
            const ssize_t got = ::read(group_.get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            // One read can return several events. FAN_EVENT_OK also ends the walk at once when the
            // read failed or returned nothing, as the length is then below one record.
            for (ssize_t left = got; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                // This process may open the file; the worker is another process, so its opens are
                // denied and counted.
                const bool mine = event->pid == ::getpid();
                refused_ += mine ? 0 : 1;
                // The opening process stays blocked until an answer carrying the event's
                // descriptor is written, so each event gets one. The descriptor is open in this
                // process and has to be closed after the answer, or every event would leak one.
                const fanotify_response response{
                    event->fd, static_cast<std::uint32_t>(mine ? FAN_ALLOW : FAN_DENY)};
                EXPECT_EQ(::write(group_.get(), &response, sizeof response),
                          static_cast<ssize_t>(sizeof response));
                ::close(event->fd);
            }
        }
    }

    tavrel::UniqueFd group_;
    tavrel::UniqueFd stop_;
    std::string reason_;
    // Atomic because the answering thread counts while the test thread reads.
    std::atomic<int> refused_{0};
    std::thread thread_;
};

// Both threats have the same name and differ only in their file, so the result shows that each is
// judged by its own id and path.
TEST_F(QuarantineRescansTest, ADeletedThreatFileLeavesAndAFoundOneStays) {
    const std::uint64_t present = list("Trojan.Plain", scanFolder_ + "/trojan.bin");
    const std::uint64_t gone = list("Trojan.Plain", gonePath("deleted.bin"));
    rescanToEnd();
    EXPECT_EQ(removals(), (Removals{{{gone}, "NoLongerExists"}}));
    EXPECT_TRUE(threatList_->findThreatInfoWithIdentifier(present));
    EXPECT_FALSE(threatList_->findThreatInfoWithIdentifier(gone));

    // With nothing listed a rescan still announces an empty removal.
    threatList_->removeThreats({present}, RemovalRequester::Client);
    // The notice of the client's removal above is cleared inside rescanToEnd, so only the rescan's
    // own empty notice is compared.
    rescanToEnd();
    EXPECT_EQ(removals(), (Removals{{{}, "NoLongerExists"}}));
}

TEST_F(QuarantineRescansTest, AThreatWhoseFileOnAccessRefusesStaysListed) {
    const std::string refusedPath = scanFolder_ + "/refused.bin";
    std::filesystem::copy_file(scanFolder_ + "/trojan.bin", refusedPath);
    const std::uint64_t refused = list("Trojan.Plain", refusedPath);
    // The second threat proves that the rescan completed: an aborted one would also leave the
    // refused threat listed, but would remove nothing.
    const std::uint64_t gone = list("Trojan.Plain", gonePath("deleted.bin"));
    RefusedOpens onAccess(refusedPath);
    ASSERT_EQ(onAccess.unavailable(), "");
    rescanToEnd();
    // The file is a copy of the trojan, so its threat would also stay if the worker had read it.
    // The count shows that an open was really denied.
    EXPECT_GT(onAccess.refused(), 0) << "the rescan tried to read the file";
    EXPECT_EQ(removals(), (Removals{{{gone}, "NoLongerExists"}}))
        << "an unread file says nothing about its threat";
    EXPECT_TRUE(threatList_->findThreatInfoWithIdentifier(refused));
}

// All three files are missing, so only the removal rule decides. The first rescan removes
// Worm.Old, detected at 1.0e9 before the boot at 1.5e9. The second counts as following a full root
// scan and removes Worm.Full. Worm.Reboot, detected at 1.9e9, survives both.
TEST_F(QuarantineRescansTest, FullScanAndRebootThreatsLeaveOnlyWhenTheRuleAllows) {
    const std::uint64_t fullScan =
        list("Worm.Full", gonePath("full.bin"), {{scankit::QDMThreatIsFullScanRequired, true}});
    const std::uint64_t rebootAfterBoot =
        list("Worm.Reboot", gonePath("after.bin"), {{scankit::QDMThreatIsRebootRequired, true}});
    const std::uint64_t rebootBeforeBoot =
        list("Worm.Old", gonePath("before.bin"),
             {{scankit::QDMThreatIsRebootRequired, true},
              {scankit::QDMThreatDateDetected, pl::Date::fromUnixTime(1.0e9)}});
    rescanToEnd();
    EXPECT_EQ(removals(), (Removals{{{rebootBeforeBoot}, "NoLongerExists"}}));
    rescanToEnd(/*afterFullRootScan=*/true);
    EXPECT_EQ(removals(), (Removals{{{fullScan}, "NoLongerExists"}}));
    EXPECT_TRUE(threatList_->findThreatInfoWithIdentifier(rebootAfterBoot));
}

TEST_F(QuarantineRescansTest, ARequestDuringARescanIsIgnoredAndAClientRemovalStaysRemoved) {
    const std::uint64_t present = list("Trojan.Plain", scanFolder_ + "/trojan.bin");
    const std::uint64_t gone = list("Trojan.Plain", gonePath("deleted.bin"));
    listener_.notices.clear();
    rescans_->rescanAllThreats();
    // The loop does not run between the calls up to the wait below, so the further requests and
    // the removal all meet a rescan that is still pending.
    ASSERT_TRUE(rescans_->isRescanPending());
    rescans_->rescanAllThreats();
    rescans_->rescanAllThreatsAfterFullRootScanCompleted(true);
    // What the quarantine socket does for a client's "RemoveThreats".
    threatList_->removeThreats({present}, RemovalRequester::Client);
    rescans_->clientRemovedThreatIDs({present});
    ASSERT_TRUE(waitFor([&] { return !rescans_->isRescanPending(); }));
    // A second rescan would add another "NoLongerExists" notice. The trojan file still exists and
    // can be found again, yet the count of 0 below shows that its ignored id kept it off the list.
    EXPECT_EQ(removals(),
              (Removals{{{present}, "RemovedFromQuarantineList"}, {{gone}, "NoLongerExists"}}))
        << "one rescan, and the found threat not listed again";
    EXPECT_EQ(threatList_->count(), 0u);
}

TEST_F(QuarantineRescansTest, AFatalErrorOfTheRootWorkerAbortsWithoutRemovals) {
    // The long scan keeps the rescan busy, so that it cannot finish before the event is posted.
    list("Trojan.Plain", longScanFolder() + "/sparse.bin");
    list("Trojan.Plain", gonePath("deleted.bin"));
    listener_.notices.clear();
    rescans_->rescanAllThreats();
    ASSERT_TRUE(rescans_->isRescanPending());
    ScanWorker* root = pool_->workerForUser(0, 0).get();
    // An event of another scan of the same worker.
    tavrel::notify::LocalNotificationCenter::defaultCenter().post(
        std::string(tavrel::scanserver::kScanWorkerDidReceiveMessageNotification), root,
        pl::Dictionary{{std::string(scankit::QDMEventSeverity),
                        std::string(scankit::QDMEventSeverityErrorNotifyingUser)},
                       {std::string(scankit::QDMEventFatalError), 0},
                       {"ScanIdentifier", "ANOTHER-SCAN"}});
    // The loop has not run since the post, so the abort happens inside the post itself.
    EXPECT_FALSE(rescans_->isRescanPending());
    // Running on gives a late end of the scan its chance to remove something. The deleted file's
    // threat must stay, as an aborted rescan proves nothing.
    tavrel::testing::runToShowNothingHappens(loop_, 200ms);
    EXPECT_TRUE(removals().empty());
    EXPECT_EQ(threatList_->count(), 2u);
}

TEST_F(QuarantineRescansTest, TheRootWorkersEndAbortsTheRescanAndStopsAScanSharingIt) {
    std::filesystem::create_directories(root_.path() + "/var/run");
    server_->start();
    const std::string longFolder = longScanFolder();
    list("Trojan.Plain", longFolder + "/sparse.bin");
    list("Trojan.Plain", gonePath("deleted.bin"));
    listener_.notices.clear();
    rescans_->rescanAllThreats();
    ASSERT_TRUE(rescans_->isRescanPending());
    // A root client's scan then runs in the same worker, whose delegate the rescan set.
    Client& client = connect();
    client.send(startMessage("SHARING", {longFolder}));
    // Progress shows that the client's scan is running before the worker is killed.
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanProgress").empty(); }));
    const pid_t worker = pool_->workerForUser(0, 0)->workerPID();
    // A pid of 0 or below would make kill() signal a whole group of processes instead of the
    // worker.
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); }))
        << "the scan dispatch still hears the worker's end";
    EXPECT_EQ(client.of("ScanStopped")[0].at("ScanComplete"), pl::Value(0));
    ASSERT_TRUE(waitFor([&] { return !rescans_->isRescanPending(); }));
    EXPECT_TRUE(removals().empty());
    EXPECT_EQ(threatList_->count(), 2u);
    clients_.clear();
    server_->stop();
}

// The quiet period on the injected clock: a burst of virus-data changes retires the workers once
// and rescans once, 10 to 11 s after the last change.
TEST(QuarantineRescansDelayTest, ABurstRetiresTheWorkersAndRescansOnce) {
    tavrel::testing::ScopedRoot root;
    auto clock = std::make_shared<tavrel::ManualClock>();
    tavrel::RunLoop loop(clock);
    ScanWorker::setWorkerProgramPath(kBundleFolder + "/TavrelAVAgent");
    ScanWorkerPool pool(loop, 1h);
    TestWallClock wallClock;
    RecordingListener listener;
    QuarantineThreatList threatList(
        std::make_unique<KVQQuarantineDataStore>(root.path(), wallClock.clock()), wallClock.clock(),
        [] { return std::optional<std::time_t>(kBootTime); });
    threatList.setListener(&listener);
    ScanServer server(loop, pool, &threatList);
    QuarantineRescans rescans(loop, threatList, pool, server);
    const auto before = pool.workerForUser(0, 0);

    // With nothing listed a rescan is at once an empty removal notice.
    std::vector<tavrel::Clock::Duration> rescansAt;
    const auto start = clock->now();
    // Time moves only here; running the loop for 0 s then handles the timers that are due. A grown
    // notice count marks a rescan, recorded with the time since the start.
    const auto advance = [&](tavrel::Clock::Duration by) {
        clock->advance(by);
        loop.runFor(0s);
        if (listener.notices.size() > rescansAt.size()) {
            rescansAt.push_back(clock->now() - start);
        }
    };
    // The changes come at 0, 2, 4, 6 and 8 s. Each gap is shorter than the quiet period of 10 s,
    // so each change restarts it.
    for (int change = 0; change < 5; ++change) {
        rescans.virusDataChanged();
        advance(2s);
    }
    const auto last = 8s;
    // The clock goes from 10 to 30 s in steps of one second. The rescan is due between 18 and 19
    // s, and the remaining steps would show a second one.
    for (int second = 0; second < 20; ++second) {
        advance(1s);
    }
    ASSERT_EQ(rescansAt.size(), 1u);
    EXPECT_GE(rescansAt[0] - last, 10s);
    EXPECT_LE(rescansAt[0] - last, 11s);
    EXPECT_NE(pool.workerForUser(0, 0), before) << "the workers were retired";
    pool.quitAll();
    // The worker processes have to end while the pool and the server, local to this test, still
    // exist.
    loop.runUntil([&] { return pool.activeCount() + pool.quittingCount() == 0; }, 30s);
    ScanWorker::setWorkerProgramPath("");
}

} // namespace
