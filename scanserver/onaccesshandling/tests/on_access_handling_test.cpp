// The scan server's handling of on-access alerts, in process, on real files under a temporary
// root: the settings matrix, hostile records, moves, controlled applications, and clean-up scans
// run by a root worker (a thread of this process, as ScanWorkersInThreads makes it) with a real
// engine. Root only: the handling acts as root on files other users own.
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/pxr_scanner.h"
#include "outside/scankit/threat_keys.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/onaccesshandling/on_access_handling.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace oa = tavrel::onaccesshandling;
namespace notification = tavrel::notification;
namespace quarantine = tavrel::quarantine;
namespace kit = scankit;

namespace {

// The text SetUp teaches the engine to detect and infectedFile writes. A detection record is acted
// on without it, so only the clean-up scans depend on the marker being in a file.
const std::string kMarker = "ONACCESS-MARKER-0029";

// Uses lstat, so a link in the last place counts as itself, even when its target is gone. Links in
// parent folders are still followed.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// An absent key gives an empty vector, the same as an empty action list. An entry that is not an
// integer becomes -1, which matches no action the tests expect.
std::vector<std::int64_t> actionsOf(const pl::Dictionary& threat) {
    std::vector<std::int64_t> actions;
    if (const auto found = threat.find(kit::QDMThreatActions); found != threat.end()) {
        for (const auto& action : *found->second.ifArray()) {
            actions.push_back(action.integerOr(-1));
        }
    }
    return actions;
}

// The reference points into the threat passed in. A caller that lets alerts_ grow while it uses
// the component must copy it, as Moves does.
const pl::Dictionary& firstComponent(const pl::Dictionary& threat) {
    return *threat.at(std::string(kit::QDMThreatComponents)).ifArray()->at(0).ifDictionary();
}

// Tells a missing key ("<absent>") from one that is present but empty or not a string ("").
// Comparing with "" therefore also proves that the key is there.
std::string text(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? std::string("<absent>") : found->second.stringOr("");
}

// The scan dispatch as the handling needs it: a root worker's threat events reach the list.
class Dispatch final : public tavrel::scanserver::ScanWorkerDelegate {
  public:
    // Keeps only a reference, so the list must outlive this object; in the fixture threatList_ is
    // declared before dispatch_ for that order.
    explicit Dispatch(quarantine::QuarantineThreatList& list) : list_(list) {}
    void scanWorkerDidReceiveMessage(tavrel::scanserver::ScanWorker&,
                                     const pl::Dictionary& message) override {
        // Stored before the list sees it, so CleanupScans can count every message, including the
        // "ScanStopped" ones that carry no threat.
        messages.push_back(message);
        list_.handleThreatDetailsMessage(message, quarantine::WorkerPrivilege::Root);
    }
    std::vector<pl::Dictionary> messages;

  private:
    quarantine::QuarantineThreatList& list_;
};

// One call of the handling's postAlert output. The name is the threat's name, as SettingsMatrix
// checks, not that of a system notification.
struct Alert {
    std::string name;
    pl::Dictionary userInfo;
};

// Holds one handling with its surroundings: a real threat list and store, a clock set by hand, and
// vectors in place of the alert and log outputs. A test calls makeHandling itself, because the
// scanner and the pool differ, then writes settings and passes records in. Settings rewritten
// between two records must apply to the second.
class OnAccessHandlingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. TearDown still runs, which is
        // fine with the pointers not yet set.
        ASSERT_EQ(::geteuid(), 0u) << "the handling acts as root";
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        orvex::dataset::Description description;
        // One data file with one threat: kMarker, in hex, is found as "Trojan.OnAccess". Records
        // can carry any other name, which lets CleanupScans tell the engine's finding from the
        // name in the alert.
        description.files.push_back(
            {"main.jdf",
             "",
             "",
             {"threat|Trojan.OnAccess|pattern:" + orvex::dataset::hex(kMarker) + "|"}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
        userFolder_ = root_.path() + "/home/user";
        std::filesystem::create_directories(userFolder_);
        ::chmod(userFolder_.c_str(), 0755);
        threatList_ = std::make_unique<quarantine::QuarantineThreatList>(
            std::make_unique<quarantine::KVQQuarantineDataStore>(wallClock()), wallClock(),
            [] { return std::optional<std::time_t>(0); });
        dispatch_ = std::make_unique<Dispatch>(*threatList_);
    }
    void TearDown() override {
        // The handling goes first because it holds a plain pointer to the pool. Doing both here,
        // not in the destructor, also matters: alerts_ and the log vectors are declared after
        // handling_ and would be destroyed before it, while its outputs still refer to them.
        handling_.reset();
        pool_.reset();
    }

    // Real time for the list and its store. It is separate from now_, so moving now_ does not
    // change the dates they see.
    static quarantine::WallClock wallClock() {
        return [] { return pl::Date::now(); };
    }

    // Without a pool the handling gets a null workerPool. SettingsMatrix runs that way and still
    // expects the alert to say that a clean-up started, so a null pool has to stay acceptable.
    void makeHandling(std::shared_ptr<kit::KVQPXRScanner> pxr = nullptr, bool withPool = false) {
        if (withPool) {
            pool_ = std::make_unique<tavrel::scanserver::ScanWorkerPool>(loop_);
        }
        oa::OnAccessHandling::Environment environment;
        // The environment takes plain pointers; the fixture keeps ownership of the loop, list,
        // pool and dispatcher.
        environment.loop = &loop_;
        environment.threatList = threatList_.get();
        environment.workerPool = pool_.get();
        environment.dispatcher = dispatch_.get();
        // Read through this on each call, so a test ages the remembered moves by adding to now_
        // instead of waiting.
        environment.clock = [this] { return now_; };
        environment.pxrScanner = pxr ? pxr : std::make_shared<kit::KVQPXRScanner>("/nonexistent");
        environment.outputs.postAlert = [this](const std::string& name,
                                               const pl::Dictionary& userInfo) {
            alerts_.push_back({name, userInfo});
        };
        environment.outputs.sendServerLog = [this](const std::string& text) {
            serverLogs_.push_back(text);
        };
        environment.outputs.writeProductLog = [this](const std::string& text) {
            productLogs_.push_back(text);
        };
        environment.outputs.writeSystemLog = [this](const std::string& text) {
            systemLogs_.push_back(text);
        };
        handling_ = std::make_unique<oa::OnAccessHandling>(std::move(environment));
        // Closes the circle: worker messages go from Dispatch to the list, and the list knows the
        // handling, whose outputs fill the log vectors. Without this link the list could not tell
        // the handling about a clean-up scan's threat.
        threatList_->setOnAccess(handling_.get());
    }

    // Replaces the whole file, so a key left out is unset and does not keep its value from an
    // earlier call. A failed assertion leaves only this helper, not the test that called it.
    void writeSettings(const pl::Dictionary& settings) {
        const std::string file = tavrel::paths::resolve(tavrel::paths::kCommonPreferences);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(pl::writeFile(file, pl::Value(settings), pl::Format::Xml));
    }

    // Creates missing folders and overwrites a file of the same name, so a path can be infected
    // again after its file was moved. An empty folder means the user's folder.
    std::string infectedFile(const std::string& name, const std::string& folder = "") {
        const std::string where = folder.empty() ? userFolder_ : folder;
        std::filesystem::create_directories(where);
        const std::string path = where + "/" + name;
        std::ofstream(path) << "head " << kMarker << " tail";
        return path;
    }

    // Builds the record with makeThreatRecord, so it is well formed until a test spoils it. The
    // file need not exist. The default type 1 shows up in the alert as class 2, as
    // ControlledApplications checks.
    notification::NotificationRecord record(const std::string& path, std::int32_t action,
                                            std::uint32_t flags = 0,
                                            std::string name = "Trojan.OnAccess",
                                            std::int32_t threatType = 1) {
        notification::ThreatReport report;
        report.path = path;
        report.location = "";
        report.name = name;
        report.action = action;
        report.flags = flags;
        report.threatType = threatType;
        return notification::makeThreatRecord(report, notification::Source::OnAccess,
                                              notification::recordTimeNow());
    }

    std::string defaultFolder() const { return root_.path() + "/Users/Shared/Infected"; }

    // Declared first and so destroyed last, after everything that works with files under the root.
    // The loop comes next for the same reason: the pool and the handling refer to it.
    tavrel::testing::ScopedRoot root_;
    tavrel::RunLoop loop_;
    std::string userFolder_;
    std::unique_ptr<quarantine::QuarantineThreatList> threatList_;
    std::unique_ptr<Dispatch> dispatch_;
    std::unique_ptr<tavrel::scanserver::ScanWorkerPool> pool_;
    std::unique_ptr<oa::OnAccessHandling> handling_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
    std::vector<Alert> alerts_;
    std::vector<std::string> serverLogs_;
    std::vector<std::string> productLogs_;
    std::vector<std::string> systemLogs_;
};

// Action code x "NonDisinfectAction" x multi-component x "EnableDisinfect": the file's fate, the
// report's actions, listed or not, logged or not and the alert's user info.
TEST_F(OnAccessHandlingTest, SettingsMatrix) {
    makeHandling();
    // Gives each of the 48 rows its own threat name and file. The clock stands still here, so a
    // path used twice would meet the move remembered from the earlier row instead of being handled
    // anew.
    int row = 0;
    for (const std::int32_t code : {0, 1, 6, 7}) {
        for (const std::string nonDisinfect : {"N", "D", "M"}) {
            for (const bool multi : {false, true}) {
                for (const bool disinfect : {false, true}) {
                    SCOPED_TRACE("code " + std::to_string(code) + " action " + nonDisinfect +
                                 (multi ? " multi" : " single") +
                                 (disinfect ? " disinfect" : " no-disinfect"));
                    writeSettings({{"EnableDisinfect", disinfect},
                                   {"NonDisinfectAction", nonDisinfect},
                                   {"NonDisinfectFolder", "/Infected"}});
                    // Cleared for each row so the counts below are those of one record. The threat
                    // list is not cleared and keeps growing, which is why it is searched by
                    // identifier further down.
                    alerts_.clear();
                    productLogs_.clear();
                    serverLogs_.clear();
                    const std::string name = "Threat.Row" + std::to_string(++row);
                    const std::string path = infectedFile("row" + std::to_string(row) + ".bin");
                    handling_->onaccessDetection(
                        record(path, code, multi ? notification::kFlagMultiComponent : 0, name));

                    // What the table of rules says.
                    std::vector<std::int64_t> expected;
                    // The action code the record arrives with sets the first entry: 1 gives 1, 6
                    // gives 4, 7 gives 5, and 0 gives none.
                    if (code == 1)
                        expected.push_back(1);
                    if (code == 6)
                        expected.push_back(4);
                    if (code == 7)
                        expected.push_back(5);
                    // The configured action applies only to single-component threats that code 1
                    // has not already settled. Code 7 with "D" gives {5, 3} and no file; code 6
                    // with "M" gives {4, 2} and a moved file; a multi-component threat keeps its
                    // file in place.
                    const bool acts = !multi && code != 1;
                    std::string expectedPath = path;
                    if (acts && nonDisinfect == "D")
                        expected.push_back(3);
                    if (acts && nonDisinfect == "M") {
                        expected.push_back(2);
                        expectedPath =
                            root_.path() + "/Infected/row" + std::to_string(row) + ".bin";
                    }
                    // Only the last action decides: 1 or 3 settles the threat, while a moved one
                    // ({4, 2}) stays listed. With code 0 and "N" there is no action at all, hence
                    // the check for empty before back().
                    const bool resolved =
                        !expected.empty() && (expected.back() == 1 || expected.back() == 3);
                    // Does not depend on the code: a multi-component threat with code 1 counts as
                    // resolved and still gets a clean-up.
                    const bool cleanup = disinfect && multi;

                    EXPECT_EQ(exists(path), !(acts && nonDisinfect != "N"));
                    // When the file was to be moved, it must also be at the new place; the line
                    // above only shows that it left the old one.
                    EXPECT_TRUE(expectedPath == path || exists(expectedPath));
                    ASSERT_EQ(alerts_.size(), 1u);
                    const Alert& alert = alerts_[0];
                    EXPECT_EQ(alert.name, name);
                    EXPECT_EQ(actionsOf(alert.userInfo), expected);
                    EXPECT_EQ(text(firstComponent(alert.userInfo), kit::QDMThreatComponentFilePath),
                              expectedPath);
                    // Without a clean-up the key is missing altogether, not set to false.
                    EXPECT_EQ(alert.userInfo.contains(kit::QDMThreatOnAccessCleanupStarted),
                              cleanup);
                    // The fallback is the wrong answer on purpose: a value that is not a boolean
                    // yields multi and fails the comparison with !multi.
                    EXPECT_EQ(alert.userInfo.at(std::string(kit::QDMThreatIsSingleComponent))
                                  .boolOr(multi),
                              !multi);
                    // With a clean-up the alert itself is not logged, since the scan reports what
                    // it finds; otherwise each log gets exactly one entry.
                    EXPECT_EQ(productLogs_.size(), cleanup ? 0u : 1u);
                    EXPECT_EQ(serverLogs_.size(), cleanup ? 0u : 1u);
                    if (!cleanup) {
                        EXPECT_TRUE(productLogs_[0].ends_with("\n\n"));
                        EXPECT_NE(productLogs_[0].find(name), std::string::npos);
                    }
                    const std::uint64_t identifier =
                        alert.userInfo.at("ThreatId").ifUnsigned().value_or(0);
                    EXPECT_EQ(threatList_->findThreatInfoWithIdentifier(identifier).has_value(),
                              !resolved);
                }
            }
        }
    }
    // Nothing went to the system log: "LogIntoSyslog" was never set.
    EXPECT_TRUE(systemLogs_.empty());
}

TEST_F(OnAccessHandlingTest, LogIntoSyslogWritesTheSameText) {
    makeHandling();
    writeSettings({{"LogIntoSyslog", true}});
    handling_->onaccessDetection(record(infectedFile("syslog.bin"), 0));
    // The counts are asserted first because the comparisons below index the vectors. The product
    // and system logs get the server log's text plus two newlines.
    ASSERT_EQ(systemLogs_.size(), 1u);
    ASSERT_EQ(productLogs_.size(), 1u);
    EXPECT_EQ(systemLogs_[0], productLogs_[0]);
    EXPECT_EQ(serverLogs_[0] + "\n\n", productLogs_[0]);
}

// Records from a peer that must not make the server act: out-of-bounds pathLen, texts that are
// not UTF-8. Each is dropped with a log line; nothing is listed, posted or touched.
TEST_F(OnAccessHandlingTest, HostileRecordsAreDroppedWithALogLine) {
    makeHandling();
    // With "D" any spoiled record that got through would delete the file, so the check that it
    // still exists has something to catch.
    writeSettings({{"NonDisinfectAction", "D"}});
    const std::string path = infectedFile("hostile.bin");
    // spoil damages a record that was valid, so one thing at a time is wrong; logged is a part of
    // the message expected for it.
    struct Case {
        std::string what;
        std::function<void(notification::NotificationRecord&)> spoil;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"pathLen -1", [](auto& r) { r.body.threat.pathLen = -1; }, "invalid path length"},
        {"pathLen beyond the text",
         [&](auto& r) { r.body.threat.pathLen = static_cast<std::int32_t>(path.size()) + 1; },
         "invalid path length"},
        {"pathLen 2048", [](auto& r) { r.body.threat.pathLen = 2048; }, "invalid path length"},
        {"name not UTF-8", [](auto& r) { std::strcpy(r.body.threat.name, "Bad\xff\xfeName"); },
         "invalid threat name"},
        {"path not UTF-8",
         [](auto& r) {
             // "/tmp/" is 5 bytes, then 0xC3 opens a two-byte sequence that "(" cannot continue.
             // The length of 7 is correct, so it is the encoding that gets the record refused, not
             // the length.
             std::strcpy(r.body.threat.path, "/tmp/\xc3(");
             r.body.threat.pathLen = 7;
         },
         "invalid path / location"},
        {"relative path",
         [](auto& r) {
             // Again the length, 11, fits the text, which leaves the missing leading slash as the
             // only reason to refuse it.
             std::strcpy(r.body.threat.path, "hostile.bin");
             r.body.threat.pathLen = 11;
         },
         "invalid path / location"},
        {"empty path", [](auto& r) { r.body.threat.pathLen = 0; }, "invalid path / location"},
        {"path fills its array without a NUL",
         [](auto& r) {
             // With no NUL in the array, reading it as a C string would run on past its end. The
             // leading slash makes the path look absolute, so the length is what must stop it.
             std::memset(r.body.threat.path, 'a', sizeof r.body.threat.path);
             r.body.threat.path[0] = '/';
             r.body.threat.pathLen = 2048;
         },
         "invalid path length"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // A new capture for each case, so that the single message expected below belongs to this
        // record.
        tavrel::log::ScopedLogCapture capture;
        auto hostile = record(path, 0);
        entry.spoil(hostile);
        handling_->onaccessDetection(hostile);
        EXPECT_TRUE(alerts_.empty());
        EXPECT_EQ(threatList_->count(), 0u);
        EXPECT_TRUE(exists(path));
        const auto messages = capture.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(entry.logged), std::string::npos) << messages[0];
    }
}

// The infected-files folder: whole components, root's own folder only, and a parent swapped for a
// link while the move runs.
TEST_F(OnAccessHandlingTest, InfectedFolderIsChecked) {
    makeHandling();
    // The folder setting names a path of the suite's tree, under the root prefix.
    const std::string folder = root_.path() + "/x/Infected";
    // The trailing slash must make no difference: the checks below use the folder without it.
    writeSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", "/x/Infected/"}});

    // "/x/Infected2/f" is not inside "/x/Infected": it is moved.
    const std::string sibling = infectedFile("f", root_.path() + "/x/Infected2");
    handling_->onaccessDetection(record(sibling, 0));
    EXPECT_FALSE(exists(sibling));
    EXPECT_TRUE(exists(folder + "/f"));
    EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{2});
    // Nothing has created this folder before the move, only "/x" and its sibling "Infected2". The
    // mode and owner checked here are therefore those the move gave it: root's, and closed to
    // everyone else.
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);

    // A file already inside stays, with no action.
    const std::string inside = infectedFile("inside.bin", folder);
    handling_->onaccessDetection(record(inside, 0));
    EXPECT_TRUE(exists(inside));
    EXPECT_TRUE(actionsOf(alerts_.back().userInfo).empty());

    // A folder of another user, and a link to a folder, refuse the move (action 6).
    const std::string foreign = root_.path() + "/foreign/Infected";
    std::filesystem::create_directories(foreign);
    // Only the last folder changes hands; its parent stays root's. In the same way the target of
    // the link below belongs to root, so in that round the link itself is the cause of the
    // refusal.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string target = root_.path() + "/target";
    std::filesystem::create_directories(target);
    const std::string linked = root_.path() + "/linked";
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    for (const std::string& bad : {foreign, linked}) {
        SCOPED_TRACE(bad);
        // The setting is read under the root prefix, so the prefix is cut off: "<root>/linked" is
        // written as "/linked".
        writeSettings(
            {{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", bad.substr(root_.path().size())}});
        const std::string path = infectedFile("refused.bin");
        handling_->onaccessDetection(record(path, 0));
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{6});
    }
    // Shows that nothing was left behind in either folder, not even through the link.
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_TRUE(std::filesystem::is_empty(foreign));

    // The file's folder becomes a link to another folder holding a file of the same name after
    // the checks: neither file moves.
    writeSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", "/x/Infected"}});
    const std::string swapped = root_.path() + "/swap/dir";
    const std::string path = infectedFile("victim.bin", swapped);
    const std::string elsewhere = root_.path() + "/elsewhere";
    infectedFile("victim.bin", elsewhere);
    // Swaps the file's folder in the middle of the move: the checked folder gets a new name and
    // its old name leads to another file called "victim.bin". A move that looked the path up again
    // would take that other file.
    kit::QDMFileManager::setCheckedHookForTesting([&] {
        std::filesystem::rename(swapped, swapped + ".old");
        std::filesystem::create_directory_symlink(elsewhere, swapped);
    });
    handling_->onaccessDetection(record(path, 0));
    // The hook is static and refers to locals of this test, so it must be removed before they go,
    // or a later move would call it.
    kit::QDMFileManager::setCheckedHookForTesting({});
    EXPECT_TRUE(exists(swapped + ".old/victim.bin"));
    EXPECT_TRUE(exists(elsewhere + "/victim.bin"));
    EXPECT_FALSE(exists(folder + "/victim.bin"));
    EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{6});
}

TEST_F(OnAccessHandlingTest, Moves) {
    makeHandling();
    writeSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", ""}});

    // An empty folder setting moves to the default folder, under the root prefix.
    const std::string path = infectedFile("moved.bin");
    handling_->onaccessDetection(record(path, 0));
    const std::string moved = defaultFolder() + "/moved.bin";
    EXPECT_TRUE(exists(moved));
    // A copy, because later detections add to alerts_ and could move the dictionary it came from.
    const pl::Dictionary first = firstComponent(alerts_.back().userInfo);
    EXPECT_EQ(text(first, kit::QDMThreatComponentFilePath), moved);
    EXPECT_EQ(text(first, kit::QDMThreatComponentOriginalFilePath), path);
    EXPECT_EQ(text(first, kit::QDMThreatComponentOriginalLocation), path);

    // The same detection within 60 s: the same new path and action 2.
    now_ += 59s;
    // The file is no longer at this path, so the answer can only come from the remembered move.
    // This repeat must not renew the entry, which still ends 60 s after the move itself.
    handling_->onaccessDetection(record(path, 0));
    EXPECT_EQ(text(firstComponent(alerts_.back().userInfo), kit::QDMThreatComponentFilePath),
              moved);
    EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{2});
    // After 61 s the entry is gone: a new attempt, which fails on the missing file.
    now_ += 2s;
    // The count has to drop old entries by itself, as no detection has come in since the clock
    // moved. The attempt that follows then gives 6, not the remembered 2.
    EXPECT_EQ(handling_->movedFileCount(), 0u);
    handling_->onaccessDetection(record(path, 0));
    EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{6});

    // A name taken in the folder gets a variant.
    const std::string again = infectedFile("moved.bin");
    handling_->onaccessDetection(record(again, 0));
    // The number goes after the whole name, extension included, and the file already in the folder
    // is not overwritten.
    EXPECT_TRUE(exists(defaultFolder() + "/moved.bin 1"));

    // The resource fork is acted on and listed under the file's own path.
    const std::string forked = infectedFile("forked.bin");
    // The suffix names the resource fork of a file, which cannot be moved alone; the record is
    // treated as one about the file before the suffix.
    handling_->onaccessDetection(record(forked + "/..namedfork/rsrc", 0));
    EXPECT_FALSE(exists(forked));
    EXPECT_EQ(
        text(firstComponent(alerts_.back().userInfo), kit::QDMThreatComponentOriginalFilePath),
        forked);

    // "D" on a file that is already gone records action 3.
    writeSettings({{"NonDisinfectAction", "D"}});
    // A missing file counts as deleted here, unlike with "M" above, where it makes the move fail
    // with 6.
    handling_->onaccessDetection(record(userFolder_ + "/never-there.bin", 0));
    EXPECT_EQ(actionsOf(alerts_.back().userInfo), std::vector<std::int64_t>{3});
}

TEST_F(OnAccessHandlingTest, ControlledApplications) {
    const std::string list = root_.path() + "/pxr.xml";
    // Knows subtype 4 only. The loop below also sends 5, whose empty name stands for a subtype the
    // list does not have.
    std::ofstream(list) << R"(<pxr version="1"><subtype number="4" name="Remote control"/></pxr>)";
    makeHandling(std::make_shared<kit::KVQPXRScanner>(list));
    for (const auto& [subtype, name] :
         std::vector<std::pair<std::int32_t, std::string>>{{4, "Remote control"}, {5, ""}}) {
        SCOPED_TRACE(subtype);
        auto controlled = record(infectedFile("app" + std::to_string(subtype)), 0, 0, "App.Ctl", 7);
        // Set on the finished record, since the record helper fills in no long name. The size
        // passed keeps the copy within the array.
        notification::copyText(controlled.body.threat.longName,
                               sizeof controlled.body.threat.longName, "A long application name");
        controlled.body.threat.subtype = subtype;
        handling_->onaccessDetection(controlled);
        const pl::Dictionary& info = alerts_.back().userInfo;
        EXPECT_EQ(info.at(std::string(kit::QDMThreatClass)).integerOr(0), 7);
        EXPECT_EQ(text(info, kit::QDMThreatLongName), "A long application name");
        // An unknown subtype leaves out both keys, the number as well as the name.
        if (name.empty()) {
            EXPECT_FALSE(info.contains(kit::QDMThreatSubType));
            EXPECT_FALSE(info.contains(kit::QDMThreatSubTypeNum));
        } else {
            EXPECT_EQ(text(info, kit::QDMThreatSubType), name);
            EXPECT_EQ(info.at(std::string(kit::QDMThreatSubTypeNum)).integerOr(0), subtype);
        }
    }
    // Other classes carry empty texts and no number.
    handling_->onaccessDetection(record(infectedFile("virus.bin"), 0));
    const pl::Dictionary& info = alerts_.back().userInfo;
    EXPECT_EQ(info.at(std::string(kit::QDMThreatClass)).integerOr(0), 2);
    // An empty text here means the key is present, as text() would give "<absent>" otherwise; only
    // the number is left out.
    EXPECT_EQ(text(info, kit::QDMThreatLongName), "");
    EXPECT_EQ(text(info, kit::QDMThreatSubType), "");
    EXPECT_FALSE(info.contains(kit::QDMThreatSubTypeNum));
}

// Multi-component threats with disinfection: a "FileScanRequest" to the root worker, the alert
// itself not logged, and the request ends with its job whether the scan finds a threat or not.
TEST_F(OnAccessHandlingTest, CleanupScans) {
    // Set before the pool is created and kept until the test body ends, so the worker is a thread
    // of this process for the whole test.
    tavrel::testing::ScopedEnv threads("ScanWorkersInThreads", "1");
    makeHandling(nullptr, true);
    writeSettings({{"EnableDisinfect", true}});
    const std::string infected = infectedFile("multi.bin");
    const std::string clean = userFolder_ + "/clean.bin";
    // No marker, so the scan finds nothing although the record names a threat. It covers a request
    // that must end without any threat event.
    std::ofstream(clean) << "nothing to see";

    handling_->onaccessDetection(record(infected, 6, notification::kFlagMultiComponent, "Multi.A"));
    handling_->onaccessDetection(record(clean, 6, notification::kFlagMultiComponent, "Multi.B"));
    ASSERT_EQ(alerts_.size(), 2u);
    for (const auto& alert : alerts_) {
        EXPECT_TRUE(
            alert.userInfo.at(std::string(kit::QDMThreatOnAccessCleanupStarted)).boolOr(false));
    }
    // The loop has not run yet, so no scan result can have arrived; an entry here could only come
    // from the alerts themselves.
    EXPECT_TRUE(productLogs_.empty());
    // Two requests but one active worker: the second scan is given to the worker that already has
    // the first.
    EXPECT_EQ(handling_->cleanupRequestCount(), 2u);
    EXPECT_EQ(pool_->activeCount(), 1u);

    ASSERT_TRUE(loop_.runUntil([&] { return handling_->cleanupRequestCount() == 0; }, 60s));
    // The threat the clean-up scan found was logged once, as a clean-up scan's event.
    ASSERT_TRUE(loop_.runUntil(
        [&] {
            return std::count_if(
                       dispatch_->messages.begin(), dispatch_->messages.end(),
                       [](const auto& m) { return text(m, "MessageType") == "ScanStopped"; }) == 2;
        },
        30s));
    // One entry for two scans: the clean file adds none. It carries the engine's name for the
    // threat, not the "Multi.A" of the record.
    ASSERT_EQ(productLogs_.size(), 1u);
    EXPECT_NE(productLogs_[0].find("Trojan.OnAccess"), std::string::npos) << productLogs_[0];
    // The jobs ended in the order they were sent.
    std::vector<std::string> stopped;
    for (const auto& message : dispatch_->messages) {
        if (text(message, "MessageType") == "ScanStopped") {
            stopped.push_back(text(message, "ScanIdentifier"));
        }
    }
    // Two different identifiers show that each detection got a scan of its own, not one scan
    // reported twice.
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_NE(stopped[0], stopped[1]);
}

} // namespace
