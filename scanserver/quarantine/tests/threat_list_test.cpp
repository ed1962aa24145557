/*
 * Sends threat reports to a QuarantineThreatList on a real store in a temporary directory and
 * checks three results: the id or empty answer of the call, what is then listed, and the notices a
 * recording listener received, in order. The fixture's add() is for reports that must end up
 * listed; tests that expect a report to be refused or to resolve a threat call the list directly.
 * Notices pile up across calls, so a test clears them just before the step it examines. The last
 * test adds a fake for the rescans and the on-access side.
 */
#include "platform/testsupport/testsupport.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_identity.h"
#include "scanserver/quarantine/threat_list.h"

#include <gtest/gtest.h>
#include <set>

namespace tavrel::quarantine {
namespace {

using namespace scankit;
using testing::threatEvent;
using testing::with;

class ThreatListTest : public ::testing::Test {
  protected:
    ThreatListTest() { reopen(); }

    void reopen() {
        // The old list goes first so that its store has closed the file before the next one opens
        // it. A new list knows no listener, so that is set again below.
        list.reset();
        list = std::make_unique<QuarantineThreatList>(
            std::make_unique<KVQQuarantineDataStore>(directory.path(), clock.clock()),
            clock.clock(), [this] { return bootTime; });
        list->setListener(&listener);
    }

    // Moving the clock by a second gives each report its own date, so which threat is oldest is
    // never a tie. A report that is not listed fails the test and yields 0.
    std::uint64_t add(const pl::Dictionary& event, WorkerPrivilege worker = WorkerPrivilege::Root) {
        clock.advance(1);
        const auto identifier = list->handleThreatDetailsMessage(event, worker);
        EXPECT_TRUE(identifier.has_value());
        return identifier.value_or(0);
    }

    std::vector<std::string> noticeKinds() const {
        std::vector<std::string> kinds;
        for (const auto& notice : listener.notices) {
            kinds.push_back(notice.kind + (notice.reason.empty() ? "" : ":" + notice.reason));
        }
        return kinds;
    }

    tavrel::testing::ScopedTempDir directory;
    testing::TestWallClock clock;
    // A hundred seconds before the clock's start, so a date taken from the clock lies after the
    // boot.
    std::optional<std::time_t> bootTime = static_cast<std::time_t>(1.8e9 - 100);
    testing::RecordingListener listener;
    // Declared last so that it is destroyed first, while the listener and the directory it uses
    // still exist.
    std::unique_ptr<QuarantineThreatList> list;
};

// Who may take whose place at the cap: a user only its own oldest, root the users' first.
TEST_F(ThreatListTest, AtTheCapOneUsersThreatsNeverEvictAnothers) {
    constexpr uid_t kUser = 1001;
    constexpr uid_t kOther = 1002;
    // Returns the raw answer instead of using add(), because a refused report is one of the
    // expected results.
    const auto report = [&](const std::string& path, uid_t finder) {
        clock.advance(1);
        return list->handleThreatDetailsMessage(
            threatEvent("Cap.Threat", {path}),
            finder == 0 ? WorkerPrivilege::Root : WorkerPrivilege::User, finder);
    };
    // Listing order sets the ages: root's threat is the oldest, then the other user's, then this
    // user's. Evicting simply the oldest would hit root's, so a wrong choice shows.
    const auto rootsFirst = report("/root/first", 0);
    const auto othersFirst = report("/other/first", kOther);
    const auto usersFirst = report("/user/0", kUser);
    // The first three count towards the cap, so the user fills just what is left. The assertion
    // ends the test if a report is refused, where the loop could otherwise run for ever.
    for (std::size_t index = 1; list->count() < kMaximumListedThreats; ++index) {
        ASSERT_TRUE(report("/user/" + std::to_string(index), kUser));
    }
    struct Case {
        std::string name;
        std::string path;
        uid_t finder;
        std::optional<std::uint64_t> evicted; // none: nothing may go, the report is not listed
    };
    // Root's report after the user's own: the user's oldest left already.
    const std::vector<Case> cases = {
        {"a user's report evicts its own oldest", "/user/new", kUser, usersFirst},
        {"root's report evicts a user's oldest", "/root/new", 0, othersFirst},
    };
    // The cases share one list and depend on their order: each eviction makes room for one new
    // threat, so the list is full again for the next.
    for (const auto& one : cases) {
        listener.notices.clear();
        ASSERT_TRUE(report(one.path, one.finder)) << one.name;
        ASSERT_FALSE(listener.notices.empty()) << one.name;
        EXPECT_EQ(listener.notices.front().identifiers,
                  std::vector<std::uint64_t>{one.evicted.value_or(0)})
            << one.name;
        EXPECT_EQ(list->count(), kMaximumListedThreats) << one.name;
    }
    EXPECT_TRUE(list->findThreatInfoWithIdentifier(*rootsFirst).has_value());
    // A user with nothing listed finds no room among the others' threats.
    EXPECT_EQ(report("/third/one", 1003), std::nullopt);
    EXPECT_EQ(list->count(), kMaximumListedThreats);
}

// A user's report changes only what that user's workers listed, and never counts as on access.
TEST_F(ThreatListTest, AUsersReportTouchesOnlyItsOwnThreats) {
    const std::uint64_t roots = add(threatEvent("Owned.Threat", {"/root/file"}));
    // The same name and path lead to the same id, and a last action of 1 would resolve the threat
    // if root reported it; only the finder stands in the way here.
    auto resolved = with(threatEvent("Owned.Threat", {"/root/file"}), QDMThreatActions,
                         pl::Array{pl::Value(1)});
    EXPECT_EQ(list->handleThreatDetailsMessage(resolved, WorkerPrivilege::User, 1001),
              std::nullopt);
    EXPECT_TRUE(list->findThreatInfoWithIdentifier(roots).has_value()) << "not the user's";
    EXPECT_EQ(list->handleThreatDetailsMessage(with(threatEvent("Owned.Threat", {"/root/file"}),
                                                    QDMThreatIsRebootRequired, true),
                                               WorkerPrivilege::User, 1001),
              std::nullopt)
        << "no merge into root's threat";
    EXPECT_FALSE(isYes(*list->findThreatInfoWithIdentifier(roots), QDMThreatIsRebootRequired));

    const std::uint64_t users =
        list->handleThreatDetailsMessage(threatEvent("Users.Threat", {"/home/u/file"}),
                                         WorkerPrivilege::User, 1001)
            .value_or(0);
    ASSERT_TRUE(list->findThreatInfoWithIdentifier(users).has_value());
    list->handleThreatDetailsMessage(with(threatEvent("Users.Threat", {"/home/u/file"}),
                                          QDMThreatActions, pl::Array{pl::Value(1)}),
                                     WorkerPrivilege::User, 1001);
    EXPECT_FALSE(list->findThreatInfoWithIdentifier(users).has_value()) << "its own: resolved";
}

TEST_F(ThreatListTest, OneIdPerThreatAndPlace) {
    const std::uint64_t first = add(threatEvent("Test-Virus", {"/tmp/a"}));
    EXPECT_EQ(first, hashForString("Test-Virus////tmp/a"));
    EXPECT_EQ(add(threatEvent("Test-Virus", {"/tmp/a"})), first);
    EXPECT_NE(add(threatEvent("Test-Virus", {"/tmp/b"})), first);

    // A multi-component threat is known by its name alone, so a report with a new path joins the
    // listed one and adds its path.
    const std::uint64_t multi = add(threatEvent("Multi-Virus", {"/tmp/x", "/tmp/y"}, false));
    EXPECT_EQ(add(threatEvent("Multi-Virus", {"/tmp/z"}, false)), multi);
    EXPECT_EQ(list->pathsForThreatID(multi),
              (std::vector<std::string>{"/tmp/x", "/tmp/y", "/tmp/z"}));
    EXPECT_EQ(list->count(), 3u);
}

TEST_F(ThreatListTest, CollidingHashesAreListedAndResolvedApart) {
    // The two names collide because the hash multiplies by 31 at each character: 'A' and 'a' give
    // 65 * 31 + 97 = 2112, and 'B' and 'B' give 66 * 31 + 66 = 2112.
    const std::uint64_t hash = hashForString("Test-Virus////tmp/Aa");
    ASSERT_EQ(hash, hashForString("Test-Virus////tmp/BB"));
    const std::uint64_t aa = add(threatEvent("Test-Virus", {"/tmp/Aa"}));
    const std::uint64_t bb = add(threatEvent("Test-Virus", {"/tmp/BB"}));
    EXPECT_EQ(aa, hash);
    EXPECT_EQ(bb, hash + 1);
    EXPECT_EQ(list->pathsForThreatID(bb), std::vector<std::string>{"/tmp/BB"});

    // Resolving one leaves the other; the one left keeps its id, also after a restart.
    list->handleThreatDetailsMessage(
        with(threatEvent("Test-Virus", {"/tmp/Aa"}), QDMThreatActions, pl::Array{3}),
        WorkerPrivilege::Root);
    EXPECT_EQ(list->allThreatIDs(), std::vector<std::uint64_t>{bb});
    reopen();
    // The plain hash is free now, yet this threat must be recognised as the listed one and keep
    // hash + 1. The other threat, listed again below, then gets the plain hash back.
    EXPECT_EQ(add(threatEvent("Test-Virus", {"/tmp/BB"})), bb);
    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(add(threatEvent("Test-Virus", {"/tmp/Aa"})), aa);
}

TEST_F(ThreatListTest, ResolvedReportRemovesAndAnnouncesTheFinalThreatFirst) {
    // The last action and the two flags decide: 1, 3 and 8 resolve a threat, 2 does not, and a
    // pending reboot or full scan keeps it listed even after a 3 or a 1.
    const struct {
        std::int64_t lastAction;
        std::string_view flag; // empty: none
        bool removed;
    } cases[] = {
        {1, "", true},
        {3, "", true},
        {8, "", true},
        {2, "", false},
        {3, QDMThreatIsRebootRequired, false},
        {1, QDMThreatIsFullScanRequired, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.lastAction) + " " + std::string(row.flag));
        const pl::Dictionary found = threatEvent("Test-Virus", {"/tmp/a"});
        const std::uint64_t identifier = add(found);
        listener.notices.clear();
        // The leading 4 does not resolve a threat, so a removal must come from the action after
        // it.
        pl::Dictionary resolved = with(found, QDMThreatActions, pl::Array{4, row.lastAction});
        if (!row.flag.empty()) {
            resolved[std::string(row.flag)] = true;
        }
        const auto answer = list->handleThreatDetailsMessage(resolved, WorkerPrivilege::Root);
        if (row.removed) {
            EXPECT_EQ(answer, std::nullopt);
            EXPECT_EQ(list->count(), 0u);
            ASSERT_EQ(noticeKinds(),
                      (std::vector<std::string>{"resolved", "removed:NoLongerExists"}));
            // The final threat is the report plus its id, and it comes before the removal notice,
            // which carries the id alone.
            EXPECT_EQ(listener.notices[0].threat, with(resolved, QDMThreatId, identifier));
            EXPECT_EQ(listener.notices[1].identifiers, std::vector<std::uint64_t>{identifier});
            EXPECT_FALSE(threatForUnprivilegedClients(listener.notices[0].threat)
                             .contains(QDMThreatComponents));
        } else {
            EXPECT_EQ(answer, identifier);
            EXPECT_EQ(noticeKinds(), std::vector<std::string>{"listed"});
            // Rows that keep the threat must take it off by hand, or the next row would start with
            // it listed.
            list->removeThreats({identifier}, RemovalRequester::Client);
        }
    }
}

TEST_F(ThreatListTest, ThreatsThatNeedManualCleanup) {
    pl::Value moved = testing::component("/infected/a");
    moved.set(QDMThreatComponentOriginalFilePath, "/tmp/a");
    const pl::Dictionary movedMulti =
        with(threatEvent("Multi", {}, false), QDMThreatComponents, pl::Array{moved});
    const pl::Dictionary failed =
        with(threatEvent("Failed", {"/tmp/f"}), QDMThreatActions, pl::Array{7});
    // The first four rows work in pairs: a moved threat needs manual clean-up when multi-component
    // but not when single-component, and a failed automatic clean-up counts when root's worker
    // reports it but not a user's.
    const struct {
        const char* what;
        pl::Dictionary event;
        WorkerPrivilege worker;
        bool manual;
    } cases[] = {
        {"moved multi-component", movedMulti, WorkerPrivilege::Root, true},
        {"moved single-component", with(movedMulti, QDMThreatIsSingleComponent, true),
         WorkerPrivilege::Root, false},
        {"failed automatic clean-up as root", failed, WorkerPrivilege::Root, true},
        {"failed automatic clean-up of a user's worker", failed, WorkerPrivilege::User, false},
        {"not disinfectable",
         with(threatEvent("Plain", {"/tmp/p"}), QDMThreatIsDisinfectable, false),
         WorkerPrivilege::Root, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::uint64_t identifier = add(row.event, row.worker);
        const auto listed = list->findThreatInfoWithIdentifier(identifier);
        ASSERT_TRUE(listed);
        const auto manual = listed->find(QDMThreatIsManualCleanupRequired);
        EXPECT_EQ(manual != listed->end() && manual->second == true, row.manual);
        // Two rows use the same event, so one left listed would be merged with the next row's
        // report.
        list->removeThreats({identifier}, RemovalRequester::Client);
    }
}

TEST_F(ThreatListTest, UnchangedReportStoresAndAnnouncesNothing) {
    const pl::Dictionary event =
        with(threatEvent("Test-Virus", {"/tmp/a"}), QDMThreatDateDetected, clock.clock()());
    const std::uint64_t identifier = add(event);
    EXPECT_EQ(add(event), identifier) << "the second report sets the date of the latest one";
    // A second threat gives the order something to show: if the first were stored anew, it would
    // move behind this one.
    add(threatEvent("Other", {"/tmp/o"}));
    listener.notices.clear();
    // An action of 0 is the only difference and must not count as a change, though the clock has
    // moved on.
    EXPECT_EQ(add(with(event, QDMThreatActions, pl::Array{0})), identifier);
    EXPECT_TRUE(listener.notices.empty());
    EXPECT_EQ(list->allThreatIDs().front(), identifier) << "not stored anew";
}

TEST_F(ThreatListTest, CapEvictsTheOldestAndAMergedThreatIsNewest) {
    const std::uint64_t first = add(threatEvent("T", {"/tmp/0"}));
    const std::uint64_t second = add(threatEvent("T", {"/tmp/1"}));
    // With the two above this makes exactly 200, the cap, so nothing has been evicted yet.
    for (int index = 2; index < 200; ++index) {
        add(threatEvent("T", {"/tmp/" + std::to_string(index)}));
    }
    // The oldest changes, so it is stored anew and the second becomes the oldest.
    add(with(threatEvent("T", {"/tmp/0"}), QDMThreatActions, pl::Array{4}));
    ASSERT_EQ(list->count(), 200u);
    listener.notices.clear();

    const std::uint64_t newest = add(threatEvent("T", {"/tmp/new"}));
    EXPECT_EQ(list->count(), 200u);
    ASSERT_EQ(noticeKinds(),
              (std::vector<std::string>{"removed:RemovedFromQuarantineList", "listed"}));
    EXPECT_EQ(listener.notices[0].identifiers, std::vector<std::uint64_t>{second});
    EXPECT_EQ(listener.notices[1].identifiers, std::vector<std::uint64_t>{newest});
    EXPECT_TRUE(list->findThreatInfoWithIdentifier(first));
}

TEST_F(ThreatListTest, MovedSingleComponentThreatDropsItsOldId) {
    const std::uint64_t before = add(threatEvent("Test-Virus", {"/tmp/a"}));
    // A single-component id is built from the name and the current location, so the move to
    // /infected/a gives a new id. The original place is the report's only link to the old entry.
    pl::Value moved = testing::component("/infected/a");
    moved.set(QDMThreatComponentOriginalLocation, "/tmp/a");
    moved.set(QDMThreatComponentOriginalFilePath, "/tmp/a");
    listener.notices.clear();
    const std::uint64_t after =
        add(with(threatEvent("Test-Virus", {}), QDMThreatComponents, pl::Array{moved}));
    EXPECT_NE(after, before);
    EXPECT_EQ(list->allThreatIDs(), std::vector<std::uint64_t>{after});
    ASSERT_EQ(noticeKinds(), (std::vector<std::string>{"removed:NoLongerExists", "listed"}));
    EXPECT_EQ(listener.notices[0].identifiers, std::vector<std::uint64_t>{before});
}

TEST_F(ThreatListTest, EntryRulesForOutsideInput) {
    const pl::Dictionary withSerialisation =
        with(threatEvent("Test-Virus", {"/tmp/a"}), QDMThreatSerialisation, pl::Data{1, 2, 3});
    // The serialisation is dropped from the report of a user's worker and kept from root's. The
    // second report merges into the same threat, which then gains it.
    const std::uint64_t fromUser = add(withSerialisation, WorkerPrivilege::User);
    EXPECT_FALSE(list->findThreatInfoWithIdentifier(fromUser)->contains(QDMThreatSerialisation));
    const std::uint64_t fromRoot = add(withSerialisation, WorkerPrivilege::Root);
    EXPECT_EQ(fromRoot, fromUser);
    EXPECT_TRUE(list->findThreatInfoWithIdentifier(fromRoot)->contains(QDMThreatSerialisation));

    std::vector<std::string> paths;
    for (int index = 0; index < 1000; ++index) {
        paths.push_back("/many/" + std::to_string(index));
    }
    const std::uint64_t spread = add(threatEvent("Spread", paths, false), WorkerPrivilege::User);
    EXPECT_EQ(list->pathsForThreatID(spread).size(), 128u) << "the kit's limit";

    // Each pair spoils one of the two keys and leaves the other right, so either alone is enough
    // to have a report refused.
    for (const auto& [key, value] : {std::pair{QDMEventSeverity, QDMEventSeverityInfo},
                                     std::pair{QDMEventCategory, QDMEventCategorySystem}}) {
        EXPECT_EQ(list->handleThreatDetailsMessage(with(withSerialisation, key, value),
                                                   WorkerPrivilege::Root),
                  std::nullopt);
    }
}

TEST_F(ThreatListTest, RemovalRule) {
    const pl::Date beforeBoot = pl::Date::fromUnixTime(static_cast<double>(*bootTime) - 10);
    const pl::Date afterBoot = pl::Date::fromUnixTime(static_cast<double>(*bootTime) + 10);
    const pl::Dictionary plain = threatEvent("Plain", {"/tmp/p"});
    const pl::Dictionary fullScan =
        with(threatEvent("Full", {"/tmp/f"}), QDMThreatIsFullScanRequired, true);
    const pl::Dictionary reboot =
        with(threatEvent("Reboot", {"/tmp/r"}), QDMThreatIsRebootRequired, true);
    // A client's request overrides the flags, a server's does not. For a reboot flag the latest
    // detection date counts: found before the boot and again after it, the threat stays, and so
    // does one with no date, as nothing shows that the reboot came after it.
    const struct {
        const char* what;
        pl::Dictionary threat;
        RemovalRequester requester;
        FullRootScan fullRootScan;
        bool removed;
    } cases[] = {
        {"client removes anything", with(fullScan, QDMThreatDateDetected, afterBoot),
         RemovalRequester::Client, FullRootScan::NotCompleted, true},
        {"plain", plain, RemovalRequester::Server, FullRootScan::NotCompleted, true},
        {"full scan needed, none done", fullScan, RemovalRequester::Server,
         FullRootScan::NotCompleted, false},
        {"full scan needed and done", fullScan, RemovalRequester::Server, FullRootScan::Completed,
         true},
        {"reboot needed, found before the boot", with(reboot, QDMThreatDateDetected, beforeBoot),
         RemovalRequester::Server, FullRootScan::Completed, true},
        {"reboot needed, found after the boot", with(reboot, QDMThreatDateDetected, afterBoot),
         RemovalRequester::Server, FullRootScan::Completed, false},
        {"reboot needed, found again after the boot",
         with(with(reboot, QDMThreatDateDetected, beforeBoot), QDMThreatDateDetectedLast,
              afterBoot),
         RemovalRequester::Server, FullRootScan::Completed, false},
        {"reboot needed, no date", reboot, RemovalRequester::Server, FullRootScan::Completed,
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::uint64_t identifier = add(row.threat);
        // The list holds only one threat, so this id is not on it. It is still announced as
        // removed, so a request that takes nothing off the list sends a notice all the same.
        const std::uint64_t unlisted = identifier + 1000;
        listener.notices.clear();
        list->removeThreats({identifier, unlisted}, row.requester, row.fullRootScan);
        ASSERT_EQ(listener.notices.size(), 1u);
        EXPECT_EQ(listener.notices[0].reason, row.requester == RemovalRequester::Client
                                                  ? "RemovedFromQuarantineList"
                                                  : "NoLongerExists");
        const std::vector<std::uint64_t> expected =
            row.removed ? std::vector<std::uint64_t>{identifier, unlisted}
                        : std::vector<std::uint64_t>{unlisted};
        EXPECT_EQ(listener.notices[0].identifiers, expected);
        EXPECT_EQ(list->count(), row.removed ? 0u : 1u);
        // Clears a threat that a server's request kept, so that the next row counts from an empty
        // list.
        list->removeThreats({identifier}, RemovalRequester::Client);
    }
}

} // namespace
} // namespace tavrel::quarantine

namespace tavrel::quarantine {
namespace {

// One object plays both peers. It records what the list hands it and answers from fields the test
// sets, so a test steers the list without a real scan.
struct FakePeers : ThreatListRescans, ThreatListOnAccess {
    std::vector<pl::Dictionary> handedOff;
    std::vector<std::uint64_t> found;
    std::set<std::uint64_t> ignored;
    bool afterFullRootScan = false;

    void onaccessThreatEventReceived(const pl::Dictionary& event) override {
        handedOff.push_back(event);
    }
    bool isRescan(const std::string& scanIdentifier) override { return scanIdentifier == "rescan"; }
    void rescanDidFindThreat(const std::string&, std::uint64_t identifier) override {
        found.push_back(identifier);
    }
    bool isIgnoringThreatID(const std::string&, std::uint64_t identifier) override {
        return ignored.contains(identifier);
    }
    bool rescanStartedAfterFullRootScan(const std::string&) override { return afterFullRootScan; }
};

TEST_F(ThreatListTest, RescanReportsAndOnAccessHandOff) {
    FakePeers peers;
    list->setRescans(&peers);
    list->setOnAccess(&peers);
    const std::uint64_t identifier = add(
        with(threatEvent("Multi", {"/tmp/a", "/tmp/b"}, false), QDMThreatIsFullScanRequired, true));
    // The scan identifier is what marks this as a rescan's report, as isRescan() accepts only that
    // word. It names one of the two listed paths.
    const pl::Dictionary rescanReport =
        with(threatEvent("Multi", {"/tmp/a"}, false), kScanIdentifierKey, "rescan");

    // Found again by a rescan after a full root scan: the component not found is gone and the
    // full-scan flag goes.
    peers.afterFullRootScan = true;
    EXPECT_EQ(add(rescanReport), identifier);
    EXPECT_EQ(peers.found, std::vector<std::uint64_t>{identifier});
    const auto merged = list->findThreatInfoWithIdentifier(identifier);
    EXPECT_FALSE(merged->contains(QDMThreatIsFullScanRequired));
    EXPECT_EQ(list->pathsForThreatID(identifier), std::vector<std::string>{"/tmp/a"});

    // A threat a client removed during the rescan is not listed again by it.
    list->removeThreats({identifier}, RemovalRequester::Client);
    // The fake learns nothing of removals, so the test puts the id among the ignored ones itself.
    peers.ignored.insert(identifier);
    EXPECT_EQ(list->handleThreatDetailsMessage(rescanReport, WorkerPrivilege::Root), std::nullopt);
    EXPECT_EQ(list->count(), 0u);

    EXPECT_TRUE(peers.handedOff.empty()) << "found on demand";
    // Scan type 0 instead of the fixture's 1 is what sends the event to the on-access side.
    add(with(threatEvent("OnAccess", {"/tmp/o"}), QDMThreatScanType, 0));
    EXPECT_EQ(peers.handedOff.size(), 1u);
}

} // namespace
} // namespace tavrel::quarantine
