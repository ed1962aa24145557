// The scan model without views: scans from definition files under a temporary root, a scan server
// played by the test (clients/scanserver/tests/test_scan_server.h) and a scheduler that records
// its calls.
#include "app/scans/scan_destructive_alert.h"
#include "app/scans/scan_manager.h"
#include "app/scans/sorted_scan_model.h"
#include "app/scans/tests/scan_test_environment.h"
#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/tests/test_scan_server.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "outside/scankit/scan_definitions.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/log/capture.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <QAbstractItemModelTester>
#include <QWidget>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using scanclient::ClientScan;
using scanclient::IPCConnection;
using scanclient::testing::TestServer;

// Drives a scan manager through loading, lookup, editing, deletion and system scan announcements,
// then the start alert and the sorted model built on it. Tests place definition files in the scan
// folders, call the manager, and compare what comes out: its list, the files on disk, the local
// notifications, the scheduler calls and the messages that reach the test server. The recording
// vectors, some here and some inherited, grow for the whole test, so a test clears them just
// before the step it wants to judge. A definition has to be on disk before loadAll() for the
// manager to pick it up.
class ScanManagerTest : public ::testing::Test, public ScanTestEnvironment {
  protected:
    // Points client connections at the test socket and starts recording before the test body
    // creates a manager, so the notifications of loading are captured too. Tests that don't want
    // those call posted_.clear() after loadAll().
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        IPCConnection::setSocketPath(scanclient::testing::kSocketName);
        for (const std::string_view name :
             {kKVQScanAddedNotification, kKVQScanRemovedNotification, kKVQScanUpdatedNotification,
              scankit::kKVQSystemScansAddedNotification,
              scanclient::kKVQSystemScansRemovedNotification}) {
            // Each post becomes one string: the notification's name, then a space and the scan's
            // identifier when the user info has one, as in "KVQScanRemoved SCHEDULED". System scan
            // notifications are expected as the bare name. If both keys were present, the
            // identifier key would win, since it is looked up last and overwrites the subject.
            observers_.push_back(notify::LocalNotificationCenter::defaultCenter().addObserver(
                std::string(name), nullptr, [this](const notify::LocalNotification& posted) {
                    const auto& info = posted.userInfo;
                    std::string subject;
                    for (const auto key : {kScanObjectKey, kScanIdentifierKey}) {
                        if (const auto found = info.find(key); found != info.end()) {
                            subject = " " + found->second.stringOr("");
                        }
                    }
                    posted_.push_back(posted.name + subject);
                }));
        }
    }
    // The socket path is set through a static call and outlives the fixture, so it is put back for
    // whatever runs next in the process.
    void TearDown() override { IPCConnection::setSocketPath("/var/run/com.tavrel.kvq.scan"); }

    // A definition on disk: user scans (4) in root's scan folder, system scans (2) in the
    // system folder.
    static ScanPtr define(const std::string& identifier, const std::string& name,
                          std::uint32_t group, bool scheduled = false) {
        // The object returned here is the test's own. After loadAll() the manager holds a
        // different object read from the file, so changing this one does not change the manager's
        // scan.
        auto scan = ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(name);
        scan->setGroup(group);
        // The owner decides which user folder the file goes to, and fileOf() derives its path from
        // the same uid.
        scan->setOwnerUID(::getuid());
        if (scheduled) {
            scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
        }
        std::string error;
        // A failed save is reported with its reason but does not stop the test, because a function
        // that returns a value cannot use the fatal ASSERT macros.
        EXPECT_TRUE(scan->saveScan(&error)) << error;
        return scan;
    }
    // Group 2 maps to the system folder and every other group to the owner's folder. If the owner
    // has no folder the path becomes "/<identifier>.plist", which makes the checks that use it
    // fail visibly or find no file.
    static std::string fileOf(const ScanPtr& scan) {
        return (scan->group() == 2 ? scankit::systemScanFolder()
                                   : scankit::userScanFolder(scan->ownerUID()).value_or("")) +
               "/" + scan->identifier() + ".plist";
    }
    // Keeps the manager's own order, which the insertion test depends on. Tests that load from
    // disk sort the result first.
    std::vector<std::string> names(const KVQScanManager& manager) const {
        std::vector<std::string> found;
        for (const auto& scan : manager.scans()) {
            found.push_back(scan->name());
        }
        return found;
    }

    // Declared first, so the root folder is destroyed after the other members declared here.
    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    std::vector<notify::LocalNotificationCenter::Registration> observers_;
    std::vector<std::string> posted_;
};

TEST_F(ScanManagerTest, LoadingKeepsUserScansOfTheDefaultNameAndRetriesTenTimes) {
    const std::string defaultName = scankit::QDMScan::defaultScanName();
    // The same name is defined once as a user scan and once as a system scan. Only the user's
    // survives loading, so the name appears twice below: once from this file and once from the
    // built-in default scan.
    define("USER-DEFAULT-NAMED", defaultName, 4);
    define("SYSTEM-DEFAULT-NAMED", defaultName, 2);
    define("TENTH", "Found on the tenth try", 4);
    define("NEVER", "Never found", 4);
    // Nine failures leave the tenth attempt to succeed, while ten use up every attempt. The two
    // scans sit on either side of the limit, so a limit of 9 or 11 would break one of the
    // expectations.
    failuresLeft_["TENTH"] = 9;
    failuresLeft_["NEVER"] = 10;
    // Capturing has to begin before loadAll(), which is where the message about giving up is
    // logged.
    log::ScopedLogCapture capture;
    KVQScanManager manager(environment());
    manager.loadAll();

    // Both lists are sorted because the order in which definition files are found is not part of
    // what is checked here.
    std::vector<std::string> loaded = names(manager);
    std::sort(loaded.begin(), loaded.end());
    std::vector<std::string> expected = {defaultName, defaultName, "Found on the tenth try"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(loaded, expected) << "the user's default-named scan and the default scan itself";
    EXPECT_EQ(loadAttempts_["TENTH"], 10);
    EXPECT_EQ(loadAttempts_["NEVER"], 10);
    // A pause before each next attempt: 9 for the tenth-try scan, 9 for the one never found.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(18, 500ms));
    std::vector<std::string> gaveUp;
    // Only messages that begin with "Gave up" are compared, so other log lines written while
    // loading do not matter.
    for (const auto& message : capture.messages()) {
        if (message.starts_with("Gave up")) {
            gaveUp.push_back(message);
        }
    }
    EXPECT_EQ(gaveUp, std::vector<std::string>{"Gave up waiting for scan with identifier: NEVER"});
    ASSERT_TRUE(manager.defaultScan());
    EXPECT_EQ(manager.scans().back(), manager.defaultScan()) << "appended after the user scans";
}

TEST_F(ScanManagerTest, LoadingLeavesEveryDefinitionFileUntouched) {
    std::vector<ScanPtr> defined = {define("U1", "First", 4), define("U2", "Second", 4),
                                    define("S1", "System", 2)};
    std::map<std::string, struct timespec> before;
    for (const auto& scan : defined) {
        // Back-dated, so that any rewrite shows even within the same clock tick.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, fileOf(scan).c_str(), old, 0), 0);
        struct stat status {};
        ASSERT_EQ(::stat(fileOf(scan).c_str(), &status), 0);
        // The time is read back from the file rather than taken from the constant, so the later
        // comparison uses what the file system really stored.
        before[scan->identifier()] = status.st_mtim;
    }
    KVQScanManager manager(environment());
    manager.loadAll();
    // Three defined scans plus the default scan, which exists only in the manager's list at this
    // point.
    EXPECT_EQ(manager.scans().size(), 4u);
    for (const auto& scan : defined) {
        struct stat status {};
        ASSERT_EQ(::stat(fileOf(scan).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, before[scan->identifier()].tv_sec) << scan->identifier();
    }
    const std::string defaultFile = scankit::userScanFolder(::getuid()).value_or("") + "/" +
                                    scankit::QDMScan::defaultScanIdentifier() + ".plist";
    EXPECT_FALSE(std::filesystem::exists(defaultFile))
        << "the default scan is not saved by loading";
}

TEST_F(ScanManagerTest, LooksUpNamesExactlyIgnoringCaseAndDiacritics) {
    KVQScanManager manager(environment());
    // Two of the names contain wildcard characters on purpose, so that the table can tell literal
    // matching from pattern matching.
    for (const char* name : {"cafe", "*", "Weekly?", "Documents"}) {
        auto scan = ClientScan::create();
        scan->setName(name);
        scan->setGroup(4);
        manager.addScan(scan);
    }
    struct Case {
        const char* asked;
        const char* found; // nullptr: none
    };
    // With pattern matching "?" would find the one-character name "*", "c*" would find "cafe" and
    // "Document?" would find "Documents". All three must find nothing. "Weekly" shows that a
    // prefix is not enough, and the empty string matches no scan.
    const Case cases[] = {
        {"Café", "cafe"},
        {"CAFE", "cafe"},
        {"*", "*"},
        {"?", nullptr},
        {"c*", nullptr},
        {"Weekly?", "Weekly?"},
        {"Weekly", nullptr},
        {"documents", "Documents"},
        {"Document?", nullptr},
        {"", nullptr},
    };
    for (const Case& test : cases) {
        const ScanPtr found = manager.scanForName(test.asked);
        // A null result is turned into "(none)" on both sides, so a missing scan shows up as a
        // readable difference and is never dereferenced.
        EXPECT_EQ(found ? found->name() : std::string("(none)"),
                  test.found != nullptr ? test.found : "(none)")
            << test.asked;
    }
}

TEST_F(ScanManagerTest, UniqueNamesDuplicatesAndInsertIndexes) {
    KVQScanManager manager(environment());
    // An index past the end of an empty list appends.
    auto first = ClientScan::create();
    first->setName("Untitled");
    first->setGroup(4);
    manager.insertObjectInScansAtIndex(first, 5);
    ASSERT_EQ(manager.scans().size(), 1u);
    auto second = ClientScan::create();
    second->setName("untitled 1");
    second->setGroup(4);
    // Index 0 puts the second scan in front of the first, so the list order differs from the order
    // of creation.
    manager.insertObjectInScansAtIndex(second, 0);
    EXPECT_EQ(names(manager), (std::vector<std::string>{"untitled 1", "Untitled"}));
    // Case is ignored when looking for a free name: "Untitled" takes the bare name and "untitled
    // 1" takes number 1, which leaves 2. "Fresh" is not taken, so it comes back without a number.
    EXPECT_EQ(manager.uniqueScanNameWithPrefix("untitled"), "untitled 2");
    EXPECT_EQ(manager.uniqueScanNameWithPrefix("Fresh"), "Fresh");
    EXPECT_EQ(manager.addScanWithUniqueName()->name(), "untitled 2");

    // The original gets an enabled schedule and a threat count of 3 before it is duplicated, so
    // the checks below can show that the copy starts with neither.
    first->setSchedule({true, {"Friday"}, pl::Array{pl::Value("09:30")}});
    first->setValueForKey(scankit::QDMScanThreatsKey, std::uint64_t{3});
    manager.duplicateScanWithIdentifier(first->identifier());
    // An unknown identifier is ignored. The count of 4 is the two inserted scans, the one added
    // under a unique name and a single duplicate.
    manager.duplicateScanWithIdentifier("NO-SUCH-SCAN");
    ASSERT_EQ(manager.scans().size(), 4u);
    const ScanPtr copy = manager.scans().back();
    EXPECT_EQ(copy->name(), "Untitled 3") << "\"untitled 1\" and \"untitled 2\" take 1 and 2";
    EXPECT_NE(copy->identifier(), first->identifier());
    EXPECT_FALSE(copy->schedule().isEnabled());
    EXPECT_EQ(copy->threats(), 0u);
    ASSERT_TRUE(copy->lastScanned().has_value());
    // 6e10 seconds is about 1,900 years, so the copy carries a date that no real scan could have
    // left, instead of the original's value or none.
    EXPECT_LT(copy->lastScanned()->secondsSinceReferenceDate, -6e10) << "the distant past";
    EXPECT_TRUE(std::filesystem::exists(fileOf(copy))) << "added scans are saved";
}

TEST_F(ScanManagerTest, DeletesUnscheduleUserScansAndOnlyAskTheServerForSystemScans) {
    TestServer server(loop_);
    const ScanPtr scheduled = define("SCHEDULED", "Scheduled", 4, /*scheduled=*/true);
    define("SYSTEM", "System", 2);
    KVQScanManager manager(environment());
    manager.loadAll();
    // Three connections are expected: the scheduled scan, the system scan and the default scan.
    // Waiting for them keeps late connection traffic out of the steps that follow.
    ASSERT_TRUE(loop_.runUntil([&] { return server.of("ScanConnect").size() == 3; }, 30s));
    posted_.clear();

    // A user scan is removed by the manager itself: its run is unscheduled, its file deleted and
    // the removal posted, all before the call returns.
    manager.removeScanWithIdentifier("SCHEDULED");
    EXPECT_EQ(calls_, std::vector<std::string>{"unschedule SCHEDULED"});
    EXPECT_FALSE(std::filesystem::exists(fileOf(scheduled)));
    EXPECT_EQ(posted_, std::vector<std::string>{"KVQScanRemoved SCHEDULED"});

    posted_.clear();
    calls_.clear();
    // A system scan takes the other path. The manager obtains the delete right and sends a
    // request, but leaves its own list alone, so nothing is posted and the scheduler is not
    // called.
    manager.deleteScanWithIdentifier("SYSTEM");
    EXPECT_EQ(asked_, std::vector<std::string>{"com.tavrel.zrc.DeleteScan"});
    ASSERT_TRUE(loop_.runUntil([&] { return server.of("ScanDelete").size() == 1; }, 30s));
    const pl::Dictionary deletion = server.of("ScanDelete").front();
    EXPECT_EQ(scanclient::testing::textOf(deletion, "ScanIdentifier"), "SYSTEM");
    EXPECT_EQ(scanclient::testing::textOf(deletion, "ScanName"), "System");
    EXPECT_TRUE(deletion.contains("AuthorizationExternalForm"));
    EXPECT_TRUE(manager.scanForIdentifier("SYSTEM")) << "until the server announces the removal";
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(calls_.empty());

    // A refused right sends nothing.
    grant_ = false;
    manager.deleteScanWithIdentifier("SYSTEM");
    // There is no event to wait for when a message must not be sent, so the loop runs for a fixed
    // time and the count has to stay at 1.
    tavrel::testing::runToShowNothingHappens(loop_, 100ms);
    EXPECT_EQ(server.of("ScanDelete").size(), 1u);

    // The server's announcement takes it out, reposted locally.
    manager.systemScansRemoved(pl::Dictionary{
        {"ScanInfo", pl::Array{pl::Dictionary{{"Name", "System"}, {"Identifier", "SYSTEM"}}}}});
    EXPECT_FALSE(manager.scanForIdentifier("SYSTEM"));
    EXPECT_EQ(posted_, std::vector<std::string>{"KVQSystemScansRemoved"});
}

TEST_F(ScanManagerTest, TheDefaultScanIsNeverDeleted) {
    KVQScanManager manager(environment());
    manager.loadAll();
    const std::string identifier = scankit::QDMScan::defaultScanIdentifier();
    ASSERT_TRUE(manager.defaultScan());
    posted_.clear();
    // Starts empty, so comparing it with false also proves that the callback ran, and that it ran
    // before the checks below.
    std::optional<bool> removed;
    manager.removeObjectFromScansAtIndex(*manager.indexOfScanWithIdentifier(identifier),
                                         [&](bool done) { removed = done; });
    // The second route to deletion, by identifier instead of by index, has to refuse the default
    // scan as well.
    manager.deleteScanWithIdentifier(identifier);
    EXPECT_EQ(removed, false);
    EXPECT_TRUE(manager.defaultScan());
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(calls_.empty());
}

// A scan whose file cannot be written (here a folder stands in its place, which stops root too)
// is reported each time, and the scheduler is left with no run of it.
TEST_F(ScanManagerTest, AScanThatCannotBeSavedIsReportedAndNeverScheduled) {
    KVQScanManager manager(environment());
    manager.loadAll();
    auto scan = ClientScan::create();
    scan->setIdentifier("UNSAVED");
    scan->setName("Unsaved");
    scan->setGroup(4);
    scan->setOwnerUID(::getuid());
    // The path of the definition file itself becomes a folder, and one that is not empty, so a
    // file can neither be written there nor moved into its place.
    std::filesystem::create_directories(fileOf(scan) + "/blocker");
    // The scan stays in the list although it could not be saved. That is why updateScan() below
    // reports another save failure and not an unknown scan.
    manager.addScan(scan);
    EXPECT_EQ(saveFailures_, std::vector<std::string>{"Unsaved"});

    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    // An enabled schedule would normally lead to a schedule call. Since the save fails first, the
    // manager unschedules instead, so the scheduler never holds a run for a definition that is not
    // on disk.
    manager.updateScan(scan);
    EXPECT_EQ(saveFailures_, (std::vector<std::string>{"Unsaved", "Unsaved"}));
    EXPECT_EQ(calls_, std::vector<std::string>{"unschedule UNSAVED"}) << "no run is left behind";
    EXPECT_TRUE(std::filesystem::is_directory(fileOf(scan)));
}

TEST_F(ScanManagerTest, UpdateScanKeepsTheSchedulerInStep) {
    KVQScanManager manager(environment());
    manager.loadAll();
    auto scan = ClientScan::create();
    scan->setName("Weekly");
    scan->setGroup(4);
    scan->setOwnerUID(::getuid());
    manager.addScan(scan);
    const std::string id = scan->identifier();
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> calls;
    };
    // The steps build on each other, so their order matters: each one is compared with the state
    // the previous step left. A rename alone must not reschedule, and an update without changes
    // makes no scheduler call, yet every step posts one KVQScanUpdated.
    const Step steps[] = {
        {"a schedule is set",
         [&] {
             // 10:00 is given twice, but the recorded call contains it once.
             scan->setSchedule(
                 {true, {"Monday"}, pl::Array{pl::Value("10:00"), pl::Value("10:00")}});
         },
         {"schedule Weekly " + id + " " + std::to_string(::getuid()) + " Monday 10:00:00"}},
        {"nothing changed", [] {}, {}},
        {"only the name",
         [&] { scan->setName("Weekly renamed"); },
         {"rename Weekly renamed " + id}},
        {"the times",
         [&] {
             scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("11:00")}});
         },
         {"schedule Weekly renamed " + id + " " + std::to_string(::getuid()) + " Monday 11:00:00"}},
        {"disabled",
         [&] {
             // Only the enabled flag changes, and that alone is enough for the run to be
             // unscheduled.
             auto schedule = scan->schedule();
             schedule.enabled = false;
             scan->setSchedule(schedule);
         },
         {"unschedule " + id}},
    };
    for (const Step& step : steps) {
        calls_.clear();
        posted_.clear();
        step.change();
        manager.updateScan(scan);
        EXPECT_EQ(calls_, step.calls) << step.what;
        EXPECT_EQ(posted_, std::vector<std::string>{"KVQScanUpdated " + id}) << step.what;
    }
    EXPECT_EQ(scan->schedule().times.size(), 1u) << "duplicate times were dropped";

    // A scan not in the list is logged and not saved.
    auto stranger = ClientScan::create();
    stranger->setName("Stranger");
    stranger->setGroup(4);
    log::ScopedLogCapture capture;
    calls_.clear();
    manager.updateScan(stranger);
    // The whole log is compared, so the update must write exactly this one message.
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"The scan 'Stranger' with identifier '" +
                                       stranger->identifier() + "' could not be updated"});
    EXPECT_FALSE(std::filesystem::exists(fileOf(stranger)));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(ScanManagerTest, ScheduleNotificationsOnlyForOwnScansThatChange) {
    KVQScanManager manager(environment());
    auto own = ClientScan::create();
    own->setName("Own");
    own->setGroup(4);
    own->setOwnerUID(::getuid());
    // The schedule has a day and a time but is switched off, so the notification only has to flip
    // the flag.
    own->setSchedule({false, {"Monday"}, pl::Array{pl::Value("10:00")}});
    manager.addScan(own);
    auto other = ClientScan::create();
    other->setName("Other's");
    other->setGroup(4);
    // Any uid other than the current one makes this somebody else's scan.
    other->setOwnerUID(::getuid() + 1);
    manager.addScan(other);
    struct Case {
        const char* what;
        ScanPtr scan;
        bool scheduled;
        bool enabledAfter;
        std::size_t calls;
    };
    // The rows run in order on the same two scans. The second row enables the own scan, the third
    // therefore finds nothing to change and makes no call, and the fourth disables it again.
    const Case cases[] = {
        {"another owner's scan", other, true, false, 0},
        {"own scan scheduled", own, true, true, 1},
        {"own scan scheduled again: no change", own, true, true, 0},
        {"own scan unscheduled", own, false, false, 1},
    };
    for (const Case& test : cases) {
        calls_.clear();
        manager.scanScheduled(pl::Dictionary{{"Identifier", test.scan->identifier()}},
                              test.scheduled);
        EXPECT_EQ(test.scan->schedule().isEnabled(), test.enabledAfter) << test.what;
        EXPECT_EQ(calls_.size(), test.calls) << test.what;
    }
}

TEST_F(ScanManagerTest, ModifiedSystemScansAreReplacedAndServerRestartReconnects) {
    TestServer server(loop_);
    define("SYSTEM", "Nightly", 2);
    KVQScanManager manager(environment());
    manager.loadAll();
    const ScanPtr before = manager.scanForIdentifier("SYSTEM");
    ASSERT_TRUE(before);
    // Overwrites the same file, because the identifier is unchanged. The manager still holds the
    // old object until it is told of the change.
    define("SYSTEM", "Nightly edited", 2);
    posted_.clear();
    // The announcement still carries the old name, so the new name expected below can only come
    // from reading the file again.
    const pl::Dictionary info{
        {"ScanInfo", pl::Array{pl::Dictionary{{"Name", "Nightly"}, {"Identifier", "SYSTEM"}}}}};
    manager.systemScansModified(info);
    const ScanPtr after = manager.scanForIdentifier("SYSTEM");
    ASSERT_TRUE(after);
    // A modified scan is replaced by a new object, not updated in place, so a pointer obtained
    // earlier keeps showing the old state. The change is posted as a removal followed by an
    // addition.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->name(), "Nightly edited");
    EXPECT_EQ(posted_, (std::vector<std::string>{"KVQSystemScansRemoved", "KVQSystemScansAdded"}));
    EXPECT_EQ(manager.scans().size(), 2u);

    // Two connections from loading, for the system scan and the default scan, and one from the
    // replacement make 3. After the restart the two scans in the list connect again, which gives
    // 5.
    ASSERT_TRUE(loop_.runUntil([&] { return server.of("ScanConnect").size() == 3; }, 30s));
    manager.scanServerStarting();
    ASSERT_TRUE(loop_.runUntil([&] { return server.of("ScanConnect").size() == 5; }, 30s))
        << "each scan attaches afresh";
}

// Who may scan as root × destructive × default scan: started at once, or which sheet.
TEST_F(ScanManagerTest, DestructiveAlertChoosesBetweenStartingAndItsSheets) {
    TestServer server(loop_);
    auto dialogs = std::make_unique<testing::ScriptedDialogs>();
    // The dialog service takes ownership on the next line, so this reference is the only way left
    // to reach the script. It is valid until the previous service is restored at the end.
    testing::ScriptedDialogs& scripted = *dialogs;
    auto previous = DialogService::setShared(std::move(dialogs));
    ScanManagerEnvironment asUser = environment();
    asUser.uid = tavrel::testing::kPlainUserId; // root would always start as root, unasked
    KVQScanManager manager(std::move(asUser));
    QDMScanDestructiveAlert alert(manager);
    QWidget window;
    struct Case {
        bool asRoot;
        bool destructive;
        bool defaultScan;
        std::optional<AlertReturn> answer; // none: no sheet expected
        const char* sheetButton;           // the sheet's default button
        bool started;
        const char* askedRight; // "" none
    };
    // Without the right to scan as root only the default scan brings up a sheet. With it, a
    // destructive scan does, and the answer decides: Default asks for the destructive right and
    // starts, Alternate starts without asking for a right, and Other starts nothing. A scan that
    // is not destructive asks for the passive right with no sheet.
    const Case cases[] = {
        {true, false, false, std::nullopt, "", true, "com.tavrel.scanning.passive"},
        {true, false, true, std::nullopt, "", true, "com.tavrel.scanning.passive"},
        {false, false, false, std::nullopt, "", true, ""},
        {false, true, false, std::nullopt, "", true, ""},
        {true, true, false, AlertReturn::Default, "Authenticate and Scan All", true,
         "com.tavrel.scanning.destructive"},
        {true, true, true, AlertReturn::Alternate, "Authenticate and Scan All", true, ""},
        {true, true, true, AlertReturn::Other, "Authenticate and Scan All", false, ""},
        {false, false, true, AlertReturn::Default, "Scan With Current Privileges", true, ""},
        {false, true, true, AlertReturn::Other, "Scan With Current Privileges", false, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.asRoot) + std::to_string(test.destructive) +
                     std::to_string(test.defaultScan));
        canRunAsRoot_ = test.asRoot;
        asked_.clear();
        auto scan = ClientScan::create();
        scan->setName(test.defaultScan ? scankit::QDMScan::defaultScanName() : "Custom");
        scan->setGroup(4);
        if (test.destructive) {
            makeDestructive(*scan);
        }
        // Checks the set-up itself: if marking the scan as destructive had no effect, the row
        // would test the wrong case.
        ASSERT_EQ(scan->isDestructive(), test.destructive);
        // Dialogs and server messages add up over all rows, so each row compares with the counts
        // taken before it starts.
        const std::size_t shown = scripted.shown().size();
        const std::size_t starts = server.of("ScanStart").size();
        if (test.answer) {
            // The answer has to be queued before the alert starts, since the sheet takes it from
            // the script.
            scripted.script({*test.answer, false});
        }
        alert.startScanCheckingDestructive(scan, &window);
        // A row without a sheet meets this condition at once, so only the short wait that follows
        // can expose an unexpected one.
        loop_.runUntil([&] { return scripted.shown().size() >= shown + (test.answer ? 1 : 0); },
                       5s);
        tavrel::testing::runToShowNothingHappens(loop_, 50ms); // no second sheet
        ASSERT_EQ(scripted.shown().size(), shown + (test.answer ? 1 : 0));
        if (test.answer) {
            EXPECT_EQ(scripted.shown().back().defaultButton.toStdString(), test.sheetButton);
            EXPECT_EQ(scripted.shown().back().title.toStdString(), scan->name());
        }
        EXPECT_EQ(scan->isRunning(), test.started);
        if (test.started) {
            EXPECT_TRUE(
                loop_.runUntil([&] { return server.of("ScanStart").size() == starts + 1; }, 30s));
        }
        EXPECT_EQ(asked_, test.askedRight[0] != '\0' ? std::vector<std::string>{test.askedRight}
                                                     : std::vector<std::string>{});
        // Once the sheet has been answered the alert must forget the window, or the next row,
        // which uses the same window, would count as having an open sheet.
        EXPECT_TRUE(alert.windowScans().empty());
    }

    // A second window closes the first one's sheet, which starts nothing.
    canRunAsRoot_ = true;
    auto scan = ClientScan::create();
    scan->setName("Custom");
    scan->setGroup(4);
    makeDestructive(*scan);
    QWidget other;
    // One answer for each sheet expected: Default for the first window and Other for the second.
    // Three calls follow but only two sheets, because the repeated call for the same window is
    // ignored.
    scripted.script({AlertReturn::Default, false});
    scripted.script({AlertReturn::Other, false});
    const std::size_t shown = scripted.shown().size();
    alert.startScanCheckingDestructive(scan, &window);
    alert.startScanCheckingDestructive(scan, &window); // the open sheet: nothing
    alert.startScanCheckingDestructive(scan, &other);
    loop_.runUntil([&] { return scripted.shown().size() >= shown + 2; }, 30s);
    tavrel::testing::runToShowNothingHappens(loop_,
                                             50ms); // the open sheet's window gets no second one
    EXPECT_EQ(scripted.shown().size(), shown + 2);
    EXPECT_FALSE(scan->isRunning()) << "the first sheet's Default was overridden by its end";
    EXPECT_TRUE(alert.windowScans().empty());
    // Puts the earlier dialog service back for other tests. The scripted one is released here, so
    // it must not be used after this line.
    DialogService::setShared(std::move(previous));
}

TEST_F(ScanManagerTest, SortedModelStaysSortedAndConsistent) {
    KVQScanManager manager(environment());
    SortedScanModel sorted(manager);
    // Qt's tester follows the model's signals and checks its consistency at every change. In Fatal
    // mode a violation ends the process, so wrong insert, move or remove signals are caught even
    // when the final rows look right.
    QAbstractItemModelTester tester(&sorted, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto add = [&](const std::string& name, std::uint32_t group) {
        auto scan = ClientScan::create();
        scan->setName(name);
        scan->setGroup(group);
        manager.addScan(scan);
        return scan;
    };
    const auto rows = [&] {
        std::vector<std::string> shown;
        for (int row = 0; row < sorted.rowCount(); ++row) {
            shown.push_back(sorted.data(sorted.index(row)).toString().toStdString());
        }
        return shown;
    };
    // Groups are shown in the order 1, 4, 2, 16, not by number. Within a group names sort without
    // regard to case or accents, so "Beta" follows "alpha" and "Éclair" comes before "gamma".
    add("zeta", 2);
    auto beta = add("Beta", 4);
    add("Other", 16);
    add("alpha", 4);
    add("Scan This Mac", 1);
    add("Éclair", 4);
    auto delta = add("delta", 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Scan This Mac", "alpha", "Beta", "Éclair", "delta",
                                                "zeta", "Other"}));
    // No updateScan() is needed here: the rename alone moves the row from behind "alpha" to behind
    // "Éclair".
    beta->setName("gamma");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Scan This Mac", "alpha", "Éclair", "gamma",
                                                "delta", "zeta", "Other"}));
    // Changing the group from 2 to 4 takes "delta" out of the system scans and places it by name
    // among the user scans, between "alpha" and "Éclair".
    delta->setGroup(4);
    manager.updateScan(delta);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Scan This Mac", "alpha", "delta", "Éclair",
                                                "gamma", "zeta", "Other"}));
    manager.removeScanWithIdentifier(beta->identifier());
    EXPECT_EQ(rows(), (std::vector<std::string>{"Scan This Mac", "alpha", "delta", "Éclair", "zeta",
                                                "Other"}));
}

} // namespace
} // namespace tavrel::app
