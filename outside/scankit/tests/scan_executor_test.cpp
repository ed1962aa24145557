/*
 * Runs real scans over small file trees and compares the events, counters, completion status and
 * logs they leave. A test builds files under the fixture's root, wraps their paths in a scan,
 * gives it an executor with a recorder attached, starts it and waits for the end before it reads
 * results. The recorder is attached before the start so that early events are not lost. Recorded
 * events are reduced to sorted text lines, which makes the expectations independent of the order
 * in which files are visited. Other tests drive the adaptor directly, or check text conversion,
 * localization, virus data versions and notifications between processes.
 */
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/tests/zip_builder.h"
#include "outside/scankit/engine_session.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "outside/scankit/tests/kit_fixture.h"
#include "outside/scankit/threat_keys.h"
#include "outside/scankit/virus_data_reader.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace scankit::testing {
namespace {

using orvex::testing::buildZip;
using orvex::testing::gzip;
using ::testing::ElementsAre;

// A scan that keeps its completion status and watches its counters go only forward.
class RecordingScan : public QDMScan {
  public:
    // Keeps a copy and passes the status on, so the base class still finishes its own work. No
    // lock guards the copy; read it after waitUntilFinished() has returned.
    void scanExecutionCompletedWithStatus(const pl::Dictionary& status) override {
        completion = status;
        QDMScan::scanExecutionCompletedWithStatus(status);
    }
    pl::Dictionary completion;
};

// Builds a scan whose enabled items stand in the order of the paths given; inserting at the
// current count appends.
std::shared_ptr<RecordingScan> recordingScanOf(const std::vector<std::string>& paths,
                                               pl::Dictionary options = {}) {
    auto scan = std::make_shared<RecordingScan>();
    for (const std::string& each : paths) {
        scan->scope().insertObjectInScanItemsAtIndex(
            QDMScanItem::scanItemWithPathEnabled(each, true), scan->scope().countOfScanItems());
    }
    // The defaults go in first, so an option given by the test replaces the default of the same
    // key and the others keep their values.
    pl::Dictionary merged = QDMScanConfiguration::defaultConfigOptions();
    for (auto& [key, value] : options) {
        merged[key] = value;
    }
    scan->setConfiguration(std::make_shared<QDMScanConfiguration>(merged));
    return scan;
}

// A missing key gives an empty string, so a comparison fails in the test instead of throwing.
std::string text(const pl::Dictionary& event, std::string_view key) {
    const auto found = event.find(key);
    return found == event.end() ? std::string() : found->second.stringOr("");
}

// Returns a reference into the event, which must therefore outlive the result. If the component
// list is missing, empty or of another type, it refers to a static empty dictionary, so callers
// can look up keys without checking first.
const pl::Dictionary& firstComponent(const pl::Dictionary& event) {
    static const pl::Dictionary none;
    const auto found = event.find(QDMThreatComponents);
    if (found == event.end() || found->second.ifArray() == nullptr ||
        found->second.ifArray()->empty()) {
        return none;
    }
    const pl::Dictionary* component = found->second.ifArray()->front().ifDictionary();
    return component != nullptr ? *component : none;
}

// One line per event, relative to base: "<file>|threat|<name>|<location in the file>" or
// "<file>|error|<engine error number>", sorted.
std::vector<std::string> eventTable(const std::vector<pl::Dictionary>& events,
                                    const std::string& base) {
    std::vector<std::string> lines;
    for (const pl::Dictionary& event : events) {
        std::string file = text(event, QDMEventFilePath);
        // Matching base with its slash keeps a sibling such as "tree2" from being cut as if it lay
        // in "tree". A file outside base keeps its full path and so shows up in a failed
        // comparison.
        if (file.starts_with(base + "/")) {
            file = file.substr(base.size() + 1);
        }
        // An event that has a threat name is listed as a threat; without one it is listed as an
        // error.
        if (event.contains(QDMThreatName)) {
            const std::string location =
                text(firstComponent(event), QDMThreatComponentLocationInformation);
            // The location begins with the file's own path, which is cut off: /r/a.zip/eicar.txt
            // for the file /r/a.zip leaves "/eicar.txt", and a threat in a plain file leaves
            // nothing. The minimum keeps substr() from throwing when the location is shorter than
            // the path.
            lines.push_back(
                file + "|threat|" + text(event, QDMThreatName) + "|" +
                location.substr(std::min(location.size(), text(event, QDMEventFilePath).size())));
        } else {
            // An event without an engine error number is shown as -1, which keeps it apart from a
            // real error 0.
            const auto number = event.find(QDMEventEngineError);
            lines.push_back(
                file + "|error|" +
                std::to_string(number == event.end() ? -1 : number->second.integerOr(-1)));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A newline at the end adds no empty last line, so the result can be matched line by line.
std::vector<std::string> splitLines(const std::string& whole) {
    std::vector<std::string> lines;
    std::istringstream stream(whole);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Adds the shared tree to the kit's fixture. Tests further down use the same class but mostly
// write smaller trees of their own.
class ScanExecutor : public KitTest {
  protected:
    // The fixture tree of the executor table under "tree", and a folder outside it that a link
    // points to.
    std::string buildTree() {
        const std::string testFile = orvex::dataset::standardTestFile();
        writeFile("tree/clean.txt", "nothing to see here\n");
        writeFile("tree/eicar.com", testFile);
        writeFile("tree/archive.zip", buildZip({{"eicar.txt", testFile}, {"readme", "plain"}}));
        writeFile("tree/archive.gz", gzip(testFile, "eicar.txt"));
        // A zip inside a zip, so the expected location has two steps: "/inner.zip/eicar.txt".
        writeFile("tree/deeper/nested.zip",
                  buildZip({{"inner.zip", buildZip({{"eicar.txt", testFile}})}}));
        writeFile("tree/encrypted.zip", buildZip({{"secret.txt", "hidden", true, true}}));
        // 4 << 20 is 4194304 zero bytes, which deflate to a tiny fraction of that; the table
        // expects error 7 for this file and no threat.
        writeFile("tree/bomb.zip", buildZip({{"zeros.bin", std::string(4 << 20, '\0')}}));
        // Mode 0000 stops an ordinary user from reading the file, but not root.
        writeFile("tree/unreadable.txt", testFile, 0000);
        writeFile("elsewhere/eicar.com", testFile);
        // The FIFO, the link to itself and the two links out of the tree must give neither an
        // event nor a count. Following either of the last two would add a threat from "elsewhere".
        EXPECT_EQ(::mkfifo(path("tree/pipe").c_str(), 0666), 0);
        EXPECT_EQ(::symlink("loop", path("tree/loop").c_str()), 0);
        EXPECT_EQ(::symlink(path("elsewhere").c_str(), path("tree/outside").c_str()), 0);
        EXPECT_EQ(::symlink(path("elsewhere/eicar.com").c_str(), path("tree/link.com").c_str()), 0);
        return path("tree");
    }
};

TEST_F(ScanExecutor, FixtureTreeGivesOneTableOfEventsAndCounters) {
    const std::string tree = buildTree();
    // Runs without privileges because root could read unreadable.txt and would report a threat
    // there in place of error 3. What was observed comes back as a single string, and the matching
    // is done outside.
    const std::string result = runUnprivileged([&] {
        auto scan = recordingScanOf({tree});
        // Atomic because the observer may be called from a thread other than the one that reads
        // the flags at the end.
        std::atomic<bool> wentBack = false;
        std::atomic<bool> remainingGrew = false;
        std::uint64_t state = 0; // as announced so far
        // The empty key subscribes to changes of several properties, so the callback sorts them
        // out by key.
        auto watch = scan->addObserver(
            "", [&](std::string_view key, const pl::Value& old, const pl::Value& now) {
                if (key == QDMScanExecutionStateKey) {
                    state = now.ifUnsigned().value_or(0);
                }
                const auto before = old.ifUnsigned().value_or(0);
                const auto after = now.ifUnsigned().value_or(0);
                if ((key == QDMScanFilesScannedKey || key == QDMScanThreatsKey ||
                     key == QDMScanErrorsKey) &&
                    after < before) {
                    wentBack = true;
                }
                // The remaining count may rise while files are still being counted; once scanning
                // has been announced it may only fall or stay.
                if (key == QDMScanFilesRemainingKey && after > before &&
                    state == QDMScanExecutionStateScanning) {
                    remainingGrew = true;
                }
            });
        auto executor = QDMScanExecutor::executorForScan(scan);
        EventRecorder recorder(executor.get());
        scan->setExecutor(executor);
        executor->start();
        executor->waitUntilFinished();
        std::string out;
        for (const std::string& line : eventTable(recorder.events(), tree)) {
            out += line + "\n";
        }
        // The counters go into one last line, so a single comparison covers both events and
        // totals.
        out += "scanned=" + std::to_string(scan->filesScanned()) +
               " remaining=" + std::to_string(scan->filesRemaining()) +
               " threats=" + std::to_string(scan->threats()) +
               " errors=" + std::to_string(scan->errors()) +
               " state=" + std::to_string(scan->executionState()) + " complete=" +
               std::to_string(scan->completion.find(QDMScanCompleteKey)->second.integerOr(-1)) +
               " wentBack=" + std::to_string(wentBack.load()) +
               " remainingGrew=" + std::to_string(remainingGrew.load()) + "\n";
        return out;
    });
    // The tree has eight regular files: four threats, three errors and clean.txt, which gives no
    // event. The scanned counter stands at 7, so it does not count one of them, yet nothing
    // remains at the end.
    EXPECT_THAT(splitLines(result),
                ElementsAre("archive.gz|threat|" + kTestFileName + "|/eicar.txt",
                            "archive.zip|threat|" + kTestFileName + "|/eicar.txt",
                            "bomb.zip|error|7",
                            "deeper/nested.zip|threat|" + kTestFileName + "|/inner.zip/eicar.txt",
                            "eicar.com|threat|" + kTestFileName + "|", "encrypted.zip|error|1",
                            "unreadable.txt|error|3",
                            "scanned=7 remaining=0 threats=4 errors=3 state=0 complete=1 "
                            "wentBack=0 remainingGrew=0"))
        << result;
}

TEST_F(ScanExecutor, ThreatEventCarriesTheKitsKeys) {
    const std::string file = writeFile("one/eicar.com", orvex::dataset::standardTestFile());
    // The scan type 3 given in the options must come back unchanged in the threat event.
    auto scan = recordingScanOf({file}, {{std::string(QDMScanType), 3}});
    auto executor = QDMScanExecutor::executorForScan(scan);
    EventRecorder recorder(executor.get());
    scan->setExecutor(executor);
    executor->start();
    executor->waitUntilFinished();
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    const pl::Dictionary& event = events[0];
    EXPECT_EQ(text(event, QDMEventSeverity), QDMEventSeverityThreat);
    EXPECT_EQ(text(event, QDMEventCategory), QDMEventCategoryThreatDetails);
    EXPECT_EQ(event.at(std::string(QDMThreatScanType)), pl::Value(3));
    EXPECT_EQ(event.at(std::string(QDMThreatIsDisinfectable)), pl::Value(true));
    EXPECT_TRUE(event.at(std::string(QDMThreatSerialisation)).isData());
    // The key is present with an empty array, so a reader of the event can rely on finding it even
    // when no action was taken.
    EXPECT_EQ(event.at(std::string(QDMThreatActions)), pl::Value(pl::Array{}));
    EXPECT_EQ(text(firstComponent(event), QDMThreatComponentFilePath), file);
}

TEST_F(ScanExecutor, CancelEndsTheRunIncompleteWithNoLaterEvent) {
    // This small threat supplies the first event, which the loop below waits for before it
    // cancels.
    writeFile("big/first.com", orvex::dataset::standardTestFile());
    // A sparse gigabyte with a threat at its end: only a cancelled run misses it.
    const std::string large = writeFile("big/sub/large.bin", "");
    {
        const int descriptor = ::open(large.c_str(), O_WRONLY);
        ASSERT_GE(descriptor, 0);
        // Writing at offset 1 << 30 leaves a hole of 1073741824 bytes that reads as zeros and
        // takes hardly any disk space, but still has to be read through.
        ASSERT_EQ(::pwrite(descriptor, kTrojanMarker.data(), kTrojanMarker.size(), 1LL << 30),
                  static_cast<ssize_t>(kTrojanMarker.size()));
        ::close(descriptor);
    }
    auto scan = recordingScanOf({path("big")});
    auto executor = QDMScanExecutor::executorForScan(scan);
    EventRecorder recorder(executor.get());
    scan->setExecutor(executor);
    executor->start();
    // Cancelling after the first event makes sure the run is under way and not still about to
    // start.
    while (recorder.events().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    scan->cancel();
    // Counted after cancel() has returned, so an event that slipped in before that is allowed,
    // while a later one makes the sizes differ.
    const std::size_t atCancel = recorder.events().size();
    executor->waitUntilFinished();
    EXPECT_EQ(recorder.events().size(), atCancel);
    EXPECT_EQ(scan->completion.at(std::string(QDMScanCompleteKey)), pl::Value(0));
    EXPECT_EQ(scan->executionState(), QDMScanExecutionStateIdle);
    // A run that was cut short must not leave a date that would make the files look scanned.
    EXPECT_FALSE(scan->lastScanned().has_value());
}

TEST_F(ScanExecutor, TwoExecutorsKeepTheirOwnEvents) {
    writeFile("left/a.com", orvex::dataset::standardTestFile());
    // The marker stands inside other text here and alone in c.bin; both must give the same name.
    writeFile("right/b.bin", "some " + kTrojanMarker + " inside");
    writeFile("right/c.bin", kTrojanMarker);
    auto left = recordingScanOf({path("left")});
    auto right = recordingScanOf({path("right")});
    auto leftExecutor = QDMScanExecutor::executorForScan(left);
    auto rightExecutor = QDMScanExecutor::executorForScan(right);
    EventRecorder leftEvents(leftExecutor.get());
    EventRecorder rightEvents(rightExecutor.get());
    left->setExecutor(leftExecutor);
    right->setExecutor(rightExecutor);
    // Both are started before either is waited for, so the runs can overlap and an event delivered
    // to the wrong recorder would show in its table.
    leftExecutor->start();
    rightExecutor->start();
    leftExecutor->waitUntilFinished();
    rightExecutor->waitUntilFinished();
    EXPECT_THAT(eventTable(leftEvents.events(), path("left")),
                ElementsAre("a.com|threat|" + kTestFileName + "|"));
    EXPECT_THAT(
        eventTable(rightEvents.events(), path("right")),
        ElementsAre("b.bin|threat|" + kTrojanName + "|", "c.bin|threat|" + kTrojanName + "|"));
    EXPECT_EQ(left->threats(), 1u);
    EXPECT_EQ(right->threats(), 2u);
}

// Virus data the engine cannot load stops the run before its first file: fatal error 0, the run
// not complete, and the error counted, so that nothing reads the stopped run as a clean one.
TEST_F(ScanExecutor, VirusDataThatCannotBeLoadedStopsTheRunAsAnError) {
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove_all(path("Library/Tavrel Anti-Virus/VDB")); }},
        // Its container's checksum no longer matches.
        {"a data file changed after its set was built",
         [&] {
             std::ofstream(path("Library/Tavrel Anti-Virus/JDF/main.jdf"), std::ios::app) << "#\n";
         }},
    };
    writeFile("any/file.txt", "x");
    for (const auto& test : cases) {
        // Installed anew for each case, since the case before has damaged it; the second case
        // needs the folder that the first one removed.
        installVirusData();
        test.damage();
        auto scan = recordingScanOf({path("any")});
        scan->setIdentifier("stopped");
        auto executor = QDMScanExecutor::executorForScan(scan);
        EventRecorder recorder(executor.get());
        scan->setExecutor(executor);
        executor->start();
        executor->waitUntilFinished();
        const auto events = recorder.events();
        ASSERT_EQ(events.size(), 1u) << test.what;
        EXPECT_EQ(events[0].at(std::string(QDMEventFatalError)), pl::Value(kFatalVirusData))
            << test.what;
        EXPECT_EQ(text(events[0], QDMEventReason), "The virus data is corrupt or missing.")
            << test.what;
        EXPECT_EQ(scan->completion.at(std::string(QDMScanCompleteKey)), pl::Value(0)) << test.what;
        EXPECT_EQ(scan->filesScanned(), 0u) << test.what;
        EXPECT_EQ(scan->errors(), 1u) << test.what;
        ASSERT_TRUE(scan->getLocalLog()) << test.what;
        const std::string log = readWholeFile(*scan->getLocalLog());
        // Both cases use the identifier "stopped" and logs are appended to, so the second log also
        // holds the first run. Checking only the end looks at the latest summary.
        EXPECT_TRUE(log.ends_with(" Scan stopped: files scanned 0, threats 0, errors 1\n"))
            << test.what << ": " << log;
    }
}

TEST_F(ScanExecutor, LocalLogIsWrittenWhereTheScanningIdentityMayWrite) {
    writeFile("logged/a.com", orvex::dataset::standardTestFile());
    auto scan = recordingScanOf({path("logged")});
    scan->setIdentifier("logged-scan");
    runToEnd(scan);
    const auto log = scan->getLocalLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(log->starts_with(root_.path()));
    EXPECT_NE(readWholeFile(*log).find(kTestFileName), std::string::npos);

    auto unsafe = recordingScanOf({path("logged")});
    // Used as a file name, this identifier would climb out of the log folder. The scan still runs
    // to its end but has no log.
    unsafe->setIdentifier("../escape");
    runToEnd(unsafe);
    EXPECT_FALSE(unsafe->getLocalLog().has_value());
}

// Every run adds to the scan's log, each line stamped, its summary labelled; the log is its
// owner's and, for root, the administrators' group's to read, nobody else's.
TEST_F(ScanExecutor, ALocalLogKeepsEveryRunAndOnlyItsReadersSeeIt) {
    writeFile("twice/a.com", orvex::dataset::standardTestFile());
    writeFile("twice/b.txt", "clean");
    std::string logPath;
    for (int run = 0; run < 2; ++run) {
        auto scan = recordingScanOf({path("twice")});
        // Two separate scan objects share the identifier, and it is the identifier that leads both
        // to the same log.
        scan->setIdentifier("twice-scan");
        runToEnd(scan);
        ASSERT_TRUE(scan->getLocalLog().has_value());
        logPath = *scan->getLocalLog();
    }
    const std::string text = readWholeFile(logPath);
    std::size_t summaries = 0;
    // Counts the summaries by searching on from one character past the last match. Two runs over
    // two files with one threat must give exactly two; a log that was overwritten would give one.
    for (std::size_t at = text.find("Scan completed: files scanned 2, threats 1, errors 0\n");
         at != std::string::npos;
         at = text.find("Scan completed: files scanned 2, threats 1, errors 0\n", at + 1)) {
        ++summaries;
    }
    EXPECT_EQ(summaries, 2u) << text;
    // regex_match() needs the whole line to fit, hence the ".*" after the date, the time and the
    // space.
    const std::regex stamped("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    struct stat info {};
    ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits: the owner reads and
    // writes, the group reads, others get nothing.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    const auto admin = tavrel::sysinfo::adminGroupId();
    // The group is checked for root alone, since an ordinary user cannot hand a file to a group it
    // does not belong to.
    if (::geteuid() == 0 && admin) {
        EXPECT_EQ(info.st_gid, *admin);
    }
}

TEST_F(ScanExecutor, AdaptorScansPathsOnlyInsideItsItemPath) {
    const std::string inside = writeFile("scope/a.com", orvex::dataset::standardTestFile());
    const std::string outside = writeFile("beyond/b.com", orvex::dataset::standardTestFile());
    ASSERT_EQ(::symlink(path("beyond").c_str(), path("scope/link").c_str()), 0);
    auto executor = std::make_shared<QDMScanExecutor>();
    executor->setConfiguration(QDMScanConfiguration::defaultConfiguration());
    EventRecorder recorder(executor.get());
    QDMOrvexAdaptor adaptor;
    adaptor.configureWithExecutorItemPath(executor, path("scope"));
    adaptor.setArchiveScanning(true);
    // Four requests, two events. The file inside is reported, the one outside is not, and neither
    // is the path through the link, though its text begins with the item path. Scanning the folder
    // itself then finds a.com a second time without following the link.
    for (const std::string& each : {inside, outside, path("scope/link/b.com"), path("scope")}) {
        adaptor.scanInfoWithExecutor(QDMScanItemRecord{each}, *executor);
    }
    adaptor.currentScanFinished();
    EXPECT_THAT(
        eventTable(recorder.events(), path("scope")),
        ElementsAre("a.com|threat|" + kTestFileName + "|", "a.com|threat|" + kTestFileName + "|"));
}

TEST(StringForLocation, KeepsMembersAndReplacesWhatIsNotText) {
    struct Case {
        std::string engine;
        std::string readable;
    } cases[] = {
        {"", ""},
        {"/a.zip/inner.txt", "/a.zip/inner.txt"},
        {"/caf\xc3\xa9.txt", "/caf\xc3\xa9.txt"},
        {"/bad\xff\xfe", "/bad??"},
        {"/line\nbreak\x7f", "/line?break?"},
        {"/cut\xe2\x82", "/cut??"},
        {"/surrogate\xed\xa0\x80", "/surrogate???"},
        {"/overlong\xe0\x80\xaf", "/overlong???"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QDMOrvexAdaptor::stringForLocation(c.engine), c.readable) << c.engine;
    }
}

TEST(ScanLocalizationTable, FallsBackToEnglishThenToTheKey) {
    // There is no French table, so the next preference is tried, and "en-GB" is served by "en".
    EXPECT_EQ(ScanLocalization({"fr", "en-GB"}).language(), "en");
    EXPECT_EQ(ScanLocalization({"xx"}).localizedString("EngineError1"), "The file is encrypted.");
    EXPECT_EQ(ScanLocalization().localizedString("NoSuchKey"), "NoSuchKey");
}

} // namespace
} // namespace scankit::testing

namespace scankit::testing {
namespace {

using VirusDataReader = KitTest;

// TEST_F takes the fixture's class name as the suite name, so the alias above gives these tests a
// suite of their own with the same fixture.
TEST_F(VirusDataReader, VersionsOfTheInstalledDataOrNothing) {
    const pl::Dictionary versions = QDMVirusDataReader().versionDictionary();
    EXPECT_EQ(versions.at(std::string(kVersionDataKey)), pl::Value("1.0.0"));
    EXPECT_EQ(versions.at(std::string(kVersionThreatCountKey)), pl::Value(2));
    EXPECT_TRUE(versions.at(std::string(kVersionEngineKey)).isString());

    // Without the data folder the whole dictionary is empty, even the engine version, so a caller
    // can test for emptiness alone.
    std::filesystem::remove_all(path("Library/Tavrel Anti-Virus/VDB"));
    EXPECT_TRUE(QDMVirusDataReader().versionDictionary().empty());
}

} // namespace
} // namespace scankit::testing

namespace scankit::testing {
namespace {

TEST_F(ScanExecutor, LargeFileShowsWhileItIsRead) {
    const std::string large = writeFile("largefile/big.bin", "");
    // 64 << 20 is 67108864 bytes, made by truncate() without writing any data.
    ASSERT_EQ(::truncate(large.c_str(), 64LL << 20), 0);
    auto scan = recordingScanOf({path("largefile")});
    // Guards the list, because the observer may run on another thread than the test.
    std::mutex mutex;
    std::vector<std::string> seen;
    auto watch =
        scan->addObserver(std::string(QDMScanLargeFileKey), [&](std::string_view, const pl::Value&,
                                                                const pl::Value& now) {
            std::lock_guard lock(mutex);
            // The name is read inside the callback, at the moment the flag changes, which is what
            // makes the order of the two visible.
            seen.push_back(std::to_string(now.integerOr(-1)) + " " + scan->largeFileName());
        });
    runToEnd(scan);
    std::lock_guard lock(mutex);
    // The name goes with the flag: set before it rises, cleared before it falls.
    EXPECT_THAT(seen, ElementsAre("1 " + large, "0 "));
    EXPECT_EQ(scan->largeFile(), 0u);
}

} // namespace
} // namespace scankit::testing

namespace scankit::testing {
namespace {

// Excluded files and folders are neither counted, scanned nor reported; a rule the kit refuses
// excludes nothing.
TEST_F(ScanExecutor, ExclusionsLeaveFilesAndFoldersOut) {
    const std::string testFile = orvex::dataset::standardTestFile();
    writeFile("tree/eicar.com", testFile);
    writeFile("tree/kept.com", testFile);
    writeFile("tree/skipped/eicar.com", testFile);
    writeFile("tree/skipped/deeper/eicar.com", testFile);
    writeFile("tree/skippedNot/eicar.com", testFile);
    const std::string tree = path("tree");
    auto scan = recordingScanOf({tree});
    // The first rule names one file and the second a folder with everything below it; "skippedNot"
    // merely begins with the same letters and must stay in. The third would lead to kept.com once
    // its ".." was resolved, but is refused, so that file is still scanned.
    scan->configuration()->setExclusionItems({QDMExclusionItem(tree + "/eicar.com"),
                                              QDMExclusionItem(tree + "/skipped/"),
                                              QDMExclusionItem(tree + "/../tree/kept.com")});
    auto executor = QDMScanExecutor::executorForScan(scan);
    EventRecorder recorder(executor.get());
    scan->setExecutor(executor);
    executor->start();
    executor->waitUntilFinished();
    EXPECT_THAT(eventTable(recorder.events(), tree),
                ElementsAre("kept.com|threat|" + kTestFileName + "|",
                            "skippedNot/eicar.com|threat|" + kTestFileName + "|"));
    EXPECT_EQ(scan->filesScanned(), 2u);
}

TEST_F(ScanExecutor, AnExcludedScopePathIsNotWalked) {
    writeFile("tree/eicar.com", orvex::dataset::standardTestFile());
    auto scan = recordingScanOf({path("tree")});
    // The rule ends in a slash and the scope path does not; they must still be taken as the same
    // folder.
    scan->configuration()->setExclusionItems({QDMExclusionItem(path("tree") + "/")});
    auto executor = QDMScanExecutor::executorForScan(scan);
    EventRecorder recorder(executor.get());
    scan->setExecutor(executor);
    executor->start();
    executor->waitUntilFinished();
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(scan->filesScanned(), 0u);
}

} // namespace
} // namespace scankit::testing

namespace scankit::testing {
namespace {

// Hears the state changes as another process would, through the distributed center and not through
// the scan's own observers.
TEST_F(ScanExecutor, EachChangeOfExecutionStateIsPostedToOtherProcesses) {
    tavrel::RunLoop loop;
    int heard = 0;
    auto observation = tavrel::notify::DistributedNotificationCenter::defaultCenter().addObserver(
        std::string(QDMScanExecutionStateChange), "",
        [&](const tavrel::notify::DistributedNotification& notification) {
            EXPECT_TRUE(notification.userInfo.empty());
            ++heard;
        });
    ASSERT_TRUE(observation);
    writeFile("posted/clean.txt", "clean");
    auto scan = recordingScanOf({path("posted")});
    runToEnd(scan);
    // Counting, scanning, idle.
    EXPECT_TRUE(loop.runUntil([&] { return heard >= 3; }, std::chrono::seconds(10))) << heard;
}

} // namespace
} // namespace scankit::testing
