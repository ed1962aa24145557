// The quarantine link against a quarantine socket played by the test, on a manual clock: batches
// and their spacing, which rows a batch makes, clean-up answers and their notifications, the
// form, reconnection, and clean-ups that never get an answer.
#include "app/quarantine/quarantine_adaptor.h"
#include "app/quarantine/tests/quarantine_test_server.h"
#include "app/quarantine/tests/threat_samples.h"
#include "platform/runloop/clock.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

using testing::cleanupFinished;
using testing::QuarantineTestServer;
using testing::threatList;
using testing::threatRemoved;
using testing::ThreatSample;
namespace sc = scanclient;

// Stands in for the authorization with one flag that a case can flip between two requests of the
// same adaptor. Both overrides read that flag, so the adaptor is never told that it is authorized
// without getting a form, nor given a form while locked.
class FakeLock : public QuarantineAuthorizationSource {
  public:
    bool isAuthorized() const override { return authorized; }
    std::optional<pl::Data> externalFormData() const override {
        // The form case builds the same pl::Data(32, 7) for its comparison, so the two must change
        // together.
        return authorized ? std::optional<pl::Data>(pl::Data(32, 7)) : std::nullopt;
    }
    bool authorized = false;
};

// Everything one case needs: a root, a loop on a manual clock, the server, and the adaptor with
// its notifications recorded.
struct Harness {
    // The handlers set here capture this, so a Harness must stay at the address where it was
    // built. They only record; the checks are made by the cases afterwards.
    Harness() {
        adaptor.setAuthorization(&lock);
        // Times are kept relative to start, so a case can compare them with plain durations such
        // as 200ms.
        adaptor.setListObserver({[this] { changeTimes.push_back(clock->now() - start); }, {}});
        adaptor.setHasThreatsHandler([this](bool has) { hasThreats.push_back(has); });
        registration = center.addObserver(
            "", nullptr, [this](const notify::LocalNotification& n) { posted.push_back(n); });
    }

    // Moves the manual clock in one jump, then lets the loop run what has become due. A handler
    // that runs then reads the time at the end of the jump, so a case that pins a moment takes two
    // steps, such as 99 ms and then 1 ms.
    void advance(Clock::Duration by) {
        clock->advance(by);
        loop.runFor(0s);
    }
    Clock::Duration elapsed() const { return clock->now() - start; }
    // Opens the connection (a rescan request) and waits until the server has it.
    void connect() {
        // Once the request has arrived, the server has accepted the connection too, so a message
        // it sends next has a client to go to. The manual clock stands still during the wait,
        // which is why the batching case can count from zero.
        adaptor.requestRescan();
        ASSERT_TRUE(
            loop.runUntil([&] { return !server.of(sc::kScanMessageRequestRescan).empty(); }, 10s));
    }
    // The server sends a list message; waits until the adaptor has queued it.
    void serverSends(const pl::Dictionary& message) {
        // Read before sending, because earlier messages of the same batch may still be queued: the
        // wait is for growth, not for a non-empty queue.
        const std::size_t queued = adaptor.queuedMessageCount();
        server.send(message);
        ASSERT_TRUE(loop.runUntil([&] { return adaptor.queuedMessageCount() > queued; }, 10s));
    }
    // The server answers at once (a "CleanupFinished"); waits until the completion ran.
    void serverAnswersCleanup(const pl::Dictionary& message) {
        // Call it only after startCleanup: with nothing pending the wait below is over at once and
        // proves nothing about the answer.
        server.send(message);
        ASSERT_TRUE(loop.runUntil([&] { return !adaptor.isCleanupPending(); }, 10s));
    }
    std::size_t countPosted(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(
            posted.begin(), posted.end(), [&](const auto& n) { return n.name == name; }));
    }
    std::vector<std::string> rowNames() const {
        std::vector<std::string> names;
        for (const auto& row : adaptor.threats()) {
            names.push_back(row->threatName());
        }
        return names;
    }
    // Counts the calls instead of setting a flag, so a completion that ran twice for one clean-up
    // would show.
    void startCleanup(std::vector<std::uint64_t> ids) {
        adaptor.cleanUpThreats(ids, [this] { ++completions; });
    }

    // Members are built in this order: the root first, so that socket paths resolve beneath it,
    // and the adaptor after the loop, the connection and the center that it is given.
    tavrel::testing::ScopedRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Clock::TimePoint start = clock->now();
    RunLoop loop{clock};
    QuarantineTestServer server{loop};
    QDMQuarantineServerConnection connection{testing::kTestQuarantineSocket};
    notify::LocalNotificationCenter center;
    QDMQuarantineManagerAdaptor adaptor{loop, connection, center};
    FakeLock lock;
    std::vector<Clock::Duration> changeTimes;
    std::vector<bool> hasThreats;
    std::vector<notify::LocalNotification> posted;
    notify::LocalNotificationCenter::Registration registration;
    int completions = 0;
};

// One row of the table below. The text goes into the trace of a failure, and the function returns
// void because the ASSERT macros need that.
struct Case {
    const char* what;
    std::function<void(Harness&)> run;
};

TEST(QuarantineAdaptor, EdgeCases) {
    const Case cases[] = {
        {"three lists within 0.1 s make one change 0.2 s after the first; one 0.5 s later "
         "comes 1.0 s after that change",
         [](Harness& h) {
             // Connecting takes no manual time, so the first list arrives at 0 ms and sets the
             // first batch for 200 ms. The lists at 50 ms and 100 ms join it without moving it.
             h.connect();
             h.serverSends(threatList({{.id = 1, .name = "A"}}));
             h.advance(50ms);
             h.serverSends(threatList({{.id = 2, .name = "B"}}));
             h.advance(50ms);
             h.serverSends(threatList({{.id = 3, .name = "C"}}));
             // 50 + 50 + 99 = 199 ms, one step before the batch is due.
             h.advance(99ms);
             EXPECT_TRUE(h.changeTimes.empty());
             h.advance(1ms);
             ASSERT_EQ(h.changeTimes, std::vector<Clock::Duration>({200ms}));
             EXPECT_EQ(h.rowNames(), (std::vector<std::string>{"A", "B", "C"}));
             // The fourth list arrives at 700 ms. The short wait alone would end at 900 ms, but
             // the spacing of 1.0 s after the change at 200 ms puts the second one at 1200 ms:
             // nothing yet at 1199, then the change.
             h.advance(500ms);
             h.serverSends(threatList({{.id = 4, .name = "D"}}));
             h.advance(499ms);
             EXPECT_EQ(h.changeTimes.size(), 1u);
             h.advance(1ms);
             EXPECT_EQ(h.changeTimes, (std::vector<Clock::Duration>{200ms, 1200ms}));
         }},
        {"a message that arrives when its batch is due but not yet applied joins that batch",
         [](Harness& h) {
             // Handed straight to the adaptor, because waiting for a socket message runs the loop,
             // and that would apply the due batch before the second message is in.
             h.adaptor.connectionDidReceiveMessage(threatList({{.id = 1}}));
             // Moves the clock alone; the harness's advance() would run the loop as well and apply
             // the batch with one row.
             h.clock->advance(200ms);
             h.adaptor.connectionDidReceiveMessage(threatList({{.id = 2}}));
             h.loop.runFor(0s);
             EXPECT_EQ(h.changeTimes, std::vector<Clock::Duration>{200ms});
             EXPECT_EQ(h.adaptor.countOfThreats(), 2u);
         }},
        {"a controlled application of a scheduled scan adds no row, yet the batch runs the "
         "completion and reports no threats; found on access it is shown",
         [](Harness& h) {
             int completed = 0;
             h.adaptor.retrieveThreatsList([&] { ++completed; });
             // The list request opens the connection here, so the case waits for a client instead
             // of calling connect(), whose rescan request it does not need.
             ASSERT_TRUE(h.loop.runUntil([&] { return !h.server.clients.empty(); }, 10s));
             h.serverSends(threatList({{.id = 9, .threatClass = 7, .scanType = 1}}));
             h.advance(200ms);
             EXPECT_EQ(h.adaptor.countOfThreats(), 0u);
             // The completion belongs to the batch and not to a change of rows: a caller waiting
             // for the list must hear back even when nothing is shown.
             EXPECT_EQ(completed, 1);
             EXPECT_EQ(h.hasThreats, std::vector<bool>{false});
             // The same identifier again, now with scan type 0: having been left out once must not
             // keep it out.
             h.serverSends(threatList({{.id = 9, .threatClass = 7, .scanType = 0}}));
             // A full second covers the spacing between batches as well as the 200 ms wait.
             h.advance(1s);
             EXPECT_EQ(h.adaptor.countOfThreats(), 1u);
             EXPECT_EQ(h.hasThreats, (std::vector<bool>{false, true}));
         }},
        {"a re-sent threat keeps its row object, its place and its clean-up mark",
         [](Harness& h) {
             h.connect();
             h.serverSends(threatList({{.id = 1, .name = "A"}, {.id = 2, .name = "B"}}));
             h.advance(200ms);
             // Held across the update so that the comparison below is one of object identity, not
             // of equal contents.
             const auto row = h.adaptor.threatAtIndex(1);
             row->setCleanupRunning(true);
             // Only threat 2 is sent again. Threat 1 has to stay as well, since a list message
             // adds and updates rows and does not replace the whole list.
             h.serverSends(threatList({{.id = 2, .name = "B2", .path = "/home/a/other"}}));
             h.advance(1s);
             ASSERT_EQ(h.adaptor.countOfThreats(), 2u);
             EXPECT_EQ(h.adaptor.threatAtIndex(1), row);
             EXPECT_EQ(row->threatName(), "B2");
             // The clean-up mark was set on the row and is not part of the message, so it must
             // survive the new contents.
             EXPECT_EQ(row->actionAvailable(), "Cleanup in progress");
         }},
        {"a removal of unknown identifiers removes nothing and still posts them",
         [](Harness& h) {
             h.connect();
             h.serverSends(threatList({{.id = 1}}));
             // Queued in the same batch as the list, so the single advance below applies both.
             h.serverSends(threatRemoved({77, 78}));
             h.advance(200ms);
             EXPECT_EQ(h.adaptor.countOfThreats(), 1u);
             ASSERT_EQ(h.countPosted(kThreatIDsRemovedNotification), 1u);
             const auto& info = h.posted.back().userInfo;
             // The notification carries the identifiers as the server sent them, not the subset
             // that had rows.
             EXPECT_EQ(info.at(std::string(sc::kThreatIdListKey)), (pl::Array{77u, 78u}));
         }},
        {"two reboot threats post the restart once; a reboot threat whose clean-up failed "
         "posts none",
         [](Harness& h) {
             h.connect();
             h.startCleanup({1, 2});
             h.serverAnswersCleanup(
                 cleanupFinished({{.id = 1, .reboot = true}, {.id = 2, .reboot = true}}, false));
             // Both threats of this one answer ask for a restart, yet it is posted once per
             // answer, not once per threat.
             EXPECT_EQ(h.countPosted(kCleanupRebootNotification), 1u);
             h.startCleanup({3});
             h.serverAnswersCleanup(cleanupFinished(
                 {{.id = 3, .reboot = true, .actions = {scankit::QDMThreatActionDeleteFailed}}},
                 false));
             // Still the one from the first clean-up; the second added none.
             EXPECT_EQ(h.countPosted(kCleanupRebootNotification), 1u);
             EXPECT_EQ(h.completions, 2);
             // An action that failed inside a finished clean-up is not a failed clean-up: the
             // error belongs to answers whose second argument is true, as in the next case.
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 0u);
         }},
        {"a failed clean-up posts the error, runs the completion and no restart",
         [](Harness& h) {
             h.connect();
             h.startCleanup({1});
             // The threat asks for a restart as well, to show that the failure of the whole
             // clean-up takes precedence.
             h.serverAnswersCleanup(cleanupFinished({{.id = 1, .reboot = true}}, true));
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 1u);
             EXPECT_EQ(h.countPosted(kCleanupRebootNotification), 0u);
             EXPECT_EQ(h.completions, 1);
             const auto& info = h.posted.back().userInfo;
             EXPECT_EQ(info.at(std::string(kCleanupErrorTitleKey)), "Cleanup cannot be completed");
         }},
        {"locked requests carry no form key; unlocked ones carry the 32 bytes",
         [](Harness& h) {
             h.connect();
             h.adaptor.retrieveThreatsList();
             h.adaptor.removeThreats(
                 {std::make_shared<QDMQuarantineItem>(ThreatSample{.id = 5}.dictionary())});
             h.lock.authorized = true;
             h.adaptor.retrieveThreatsList();
             // The second list request is the last one sent, and a stream keeps its order, so once
             // it is here the removal and rescan requests have arrived and can be indexed below.
             ASSERT_TRUE(h.loop.runUntil(
                 [&] { return h.server.of(sc::kScanMessageRequestThreats).size() == 2; }, 10s));
             const auto lists = h.server.of(sc::kScanMessageRequestThreats);
             EXPECT_FALSE(lists[0].contains(sc::kAuthorizationFormKey));
             EXPECT_FALSE(h.server.of(sc::kScanMessageRequestRemoval)[0].contains(
                 sc::kAuthorizationFormKey));
             EXPECT_FALSE(
                 h.server.of(sc::kScanMessageRequestRescan)[0].contains(sc::kAuthorizationFormKey));
             EXPECT_EQ(lists[1].at(std::string(sc::kAuthorizationFormKey)), pl::Data(32, 7));
         }},
        {"after the server restarts the next request reconnects and the rows stay",
         [](Harness& h) {
             h.connect();
             h.serverSends(threatList({{.id = 1}, {.id = 2}}));
             h.advance(200ms);
             h.server.stop();
             // The client has to notice the loss first; otherwise the next request could still go
             // to the old connection instead of opening a new one.
             ASSERT_TRUE(h.loop.runUntil([&] { return !h.connection.isConnected(); }, 10s));
             EXPECT_EQ(h.adaptor.countOfThreats(), 2u);
             // Cleared so that the count below covers only what arrives after the restart.
             h.server.messages.clear();
             h.server.listen();
             h.adaptor.retrieveThreatsList();
             ASSERT_TRUE(h.loop.runUntil(
                 [&] { return h.server.of(sc::kScanMessageRequestThreats).size() == 1; }, 10s));
             // The restarted server has sent no list, so these are the rows from before the loss.
             EXPECT_EQ(h.adaptor.countOfThreats(), 2u);
         }},
        {"with no server a clean-up ends at once with the error",
         [](Harness& h) {
             // Stopped before any request, so the clean-up itself is what tries to connect and
             // fails.
             h.server.stop();
             h.startCleanup({1});
             // The loop has not run since the call, so the completion was called from within
             // cleanUpThreats itself. Callers must be ready for that.
             EXPECT_EQ(h.completions, 1);
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 1u);
             EXPECT_FALSE(h.adaptor.isCleanupPending());
         }},
        {"a clean-up the server never answers ends with the error after 60 s",
         [](Harness& h) {
             h.connect();
             h.startCleanup({1});
             // The limit runs on the manual clock: 59 s leaves the clean-up pending, and one more
             // second ends it.
             h.advance(59s);
             EXPECT_EQ(h.completions, 0);
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 0u);
             h.advance(1s);
             EXPECT_EQ(h.completions, 1);
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 1u);
             // A late answer finds nothing pending.
             h.server.send(cleanupFinished({}, false));
             // An event that must not happen gives no condition to wait for, so the loop runs for
             // a while instead.
             tavrel::testing::runToShowNothingHappens(h.loop, 50ms);
             EXPECT_EQ(h.completions, 1);
         }},
        {"the server going away during a clean-up ends it with the error",
         [](Harness& h) {
             h.connect();
             h.startCleanup({1});
             h.server.stop();
             // The manual clock does not move here, so the end comes from the lost connection and
             // not from the 60 s limit.
             ASSERT_TRUE(h.loop.runUntil([&] { return h.completions == 1; }, 10s));
             EXPECT_EQ(h.countPosted(kCleanupErrorNotification), 1u);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so every case starts with no rows and nothing pending, and the
        // previous server is gone before this one starts.
        Harness harness;
        row.run(harness);
    }
}

// Anyone may bind the socket where the server is expected when the prefix is not the real root:
// a server that is neither root nor this user gets no request and no form.
TEST(QuarantineServerConnection, RefusesAServerRunByAnotherUser) {
    tavrel::testing::ScopedRoot root;
    // World-writable with the sticky bit, so that the child can still create its socket here after
    // giving up root.
    ASSERT_EQ(::chmod(root.path().c_str(), 01777), 0);
    const std::string path = paths::resolve(testing::kTestQuarantineSocket);
    int ready[2];
    // The child writes one byte when its socket is listening, and the parent connects only after
    // that. Without this a refused send could just mean that there was no server yet.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t plain = tavrel::testing::kPlainUserId;
        // Groups first, then the group, then the user: after setuid the process no longer has the
        // right to change the other two. It needs root to begin with, and exit code 3 reports that
        // it failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(plain) != 0 || ::setuid(plain) != 0) {
            _exit(3);
        }
        UniqueFd listener = sc::IPCConnection::serverSocketForPath(path, 0);
        (void)!::write(ready[1], "x", 1);
        // Returns only when the client has connected, so the child also shows that the refusal
        // came after reaching the server.
        UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
        char byte;
        // A read of 0 bytes means the client closed without sending anything; a received byte or
        // an error ends in exit code 4.
        const bool closedByClient = ::read(accepted.get(), &byte, 1) == 0;
        // Leaves without running destructors or exit handlers, so the child does not tear down the
        // root it shares with the parent or write the parent's buffered output again.
        _exit(closedByClient ? 0 : 4);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    RunLoop loop;
    QDMQuarantineServerConnection connection{testing::kTestQuarantineSocket};
    EXPECT_FALSE(connection.sendMessage(
        {{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestThreats}}));
    EXPECT_FALSE(connection.isConnected());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The raw status is printed on failure, with the exit code in its second byte: 768 is code 3,
    // 1024 is code 4.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace tavrel::app
