// The clean-up executor acts only on what the engine finds in the file the serialisation names,
// and only while that is still the threat's own file as it was scanned.
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/scankit/cleanup_executor.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/file_scanner.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/tests/kit_fixture.h"
#include "outside/scankit/threat_keys.h"
#include "platform/plist/codec.h"

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

namespace scankit::testing {
namespace {

// The serialisation the kit's scan writes for a threat found in the file at path now.
pl::Data serialisationOf(const std::string& path, const std::string& threatName) {
    // Records the file as it is at this moment, so a test has to call this before it changes or
    // replaces the file.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Device, inode, size and modification time together identify the scanned file. The time is in
    // whole seconds, so a rewrite within the same second shows in these fields only if the size or
    // inode differs.
    const pl::Dictionary fields{
        {pl::key(kSerialisationVersionKey), kSerialisationVersion},
        {"FilePath", path},
        {"Location", ""},
        {"ThreatName", threatName},
        {"Device", static_cast<std::uint64_t>(info.st_dev)},
        {"Inode", static_cast<std::uint64_t>(info.st_ino)},
        {"Size", static_cast<std::int64_t>(info.st_size)},
        {"ModificationTime", static_cast<std::int64_t>(info.st_mtim.tv_sec)},
    };
    return *pl::encode(pl::Value(fields), pl::Format::Binary).bytes;
}

pl::Dictionary listedThreat(const std::string& name, const std::string& componentPath,
                            pl::Data serialisation) {
    // The component path and the serialisation are passed separately so that a test can make them
    // disagree. The identifier 42 is arbitrary; the tests look for it again in the report to see
    // that the entry's own fields are carried over.
    return pl::Dictionary{
        {pl::key(QDMThreatName), name},
        {pl::key(QDMThreatIsSingleComponent), true},
        {pl::key(QDMThreatIsDisinfectable), true},
        {pl::key(QDMThreatSerialisation), std::move(serialisation)},
        {"ThreatId", std::uint64_t{42}},
        {pl::key(QDMThreatComponents),
         pl::Array{
             pl::Dictionary{{pl::key(QDMThreatComponentFilePath), componentPath},
                            {pl::key(QDMThreatComponentLocationInformation), componentPath}}}},
    };
}

class Recorder final : public QDMCleanupExecutorClient {
  public:
    void cleanupExecutorThreatCleanupDetails(const pl::Dictionary& details) override {
        // The lock allows callbacks to arrive on another thread than the test's. The results are
        // read without it, which is why cleanUp first waits for the end and destroys the executor.
        std::lock_guard lock(mutex);
        EXPECT_FALSE(finished) << "details after the end";
        reported.push_back(details);
    }
    void cleanupExecutorFinished() override {
        std::lock_guard lock(mutex);
        // A count rather than a flag, so that a second call for the same clean-up would be
        // noticed.
        ++finished;
    }
    std::mutex mutex;
    std::vector<pl::Dictionary> reported;
    int finished = 0;
};

std::vector<std::int64_t> actionsOf(const pl::Dictionary& details) {
    std::vector<std::int64_t> actions;
    const auto found = details.find(QDMThreatActions);
    // A missing list and an empty one both give an empty result, so the tests treat them alike as
    // "nothing done".
    if (found != details.end() && found->second.ifArray() != nullptr) {
        for (const pl::Value& action : *found->second.ifArray()) {
            // An element that is not an integer becomes -1, which matches none of the expected
            // actions.
            actions.push_back(action.integerOr(-1));
        }
    }
    return actions;
}

// A threat whose disinfection overwrites one match only: a file holding it twice stays infected.
const std::string kTwiceMarker = "TWICE-MARKER-0002";
const std::string kTwiceName = "Worm.Twice";

class CleanupExecutorTest : public KitTest {
  protected:
    std::vector<std::string> extraSignatureLines() const override {
        // The marker is written in hexadecimal as the pattern to find, and the disinfection
        // overwrites what was matched with zeros.
        return {"threat|" + kTwiceName + "|pattern:" + orvex::dataset::hex(kTwiceMarker) +
                "|disinfect=zero"};
    }

    // Runs one clean-up of these threats to its end.
    std::vector<pl::Dictionary> cleanUp(const std::vector<pl::Dictionary>& threats,
                                        std::shared_ptr<QDMScanConfiguration> configuration =
                                            QDMCleanupExecutor::cleanupConfiguration()) {
        // Declared before the executor, which is given a reference to it, so the recorder outlives
        // it.
        Recorder recorder;
        pl::Array list(threats.begin(), threats.end());
        {
            // The inner block ends the executor's life before the recorder is read.
            QDMCleanupExecutor executor(list, recorder, std::move(configuration));
            executor.start();
            executor.waitUntilFinished();
        }
        // Holds for each clean-up run through this helper, including one with no threats at all.
        EXPECT_EQ(recorder.finished, 1);
        return recorder.reported;
    }
};

// Each case writes a file, serialises it, may change it, and then cleans up that single threat.
// Expected are the actions in the order they were taken and the state of the file afterwards; an
// empty list means the executor kept its hands off.
TEST_F(CleanupExecutorTest, ActsOnlyOnTheThreatItsEngineFindsInTheSameFile) {
    const std::string testFile = orvex::dataset::standardTestFile();
    // Disinfection is tried first and deletion is the fallback, which is why the cases using this
    // expect two actions when disinfection does not succeed.
    const auto deleting = std::make_shared<QDMScanConfiguration>(
        pl::Dictionary{{pl::key(QDMScanAutoDisinfectKey), true},
                       {pl::key(QDMScanInfectedFileKey), true},
                       {pl::key(QDMScanInfectedFileActionKey), QDMScanInfectedFileActionDelete}});
    struct Case {
        std::string name;
        std::string threatName;
        std::string content;
        // Changes the file between the scan and the clean-up; gets the file's path.
        std::function<void(const std::string&)> meanwhile;
        std::shared_ptr<QDMScanConfiguration> configuration;
        std::vector<std::int64_t> actions;
        bool fileRemains;
        std::string contentAfter; // when the file remains; "=" unchanged
    };
    // As the case names tell, 1 is a disinfection, 5 a failed one, 4 one that is not available and
    // 3 a deletion. In "disinfection fails, left" the first marker becomes 17 zero bytes while the
    // second survives, so the file still counts as infected and {5} is expected. A null
    // configuration selects the default one of cleanUp.
    const std::vector<Case> cases = {
        {"disinfectable", kTestFileName, testFile, nullptr, nullptr, {1}, true, ""},
        {"disinfection fails, left",
         kTwiceName,
         kTwiceMarker + " " + kTwiceMarker,
         nullptr,
         nullptr,
         {5},
         true,
         std::string(kTwiceMarker.size(), '\0') + " " + kTwiceMarker},
        {"disinfection fails, deleted",
         kTwiceName,
         kTwiceMarker + " " + kTwiceMarker,
         nullptr,
         deleting,
         {5, 3},
         false,
         ""},
        {"not disinfectable, left",
         kTrojanName,
         "x " + kTrojanMarker,
         nullptr,
         nullptr,
         {4},
         true,
         "="},
        {"not disinfectable, deleted",
         kTrojanName,
         "x " + kTrojanMarker,
         nullptr,
         deleting,
         {4, 3},
         false,
         ""},
        {"file gone",
         kTestFileName,
         testFile,
         [](const std::string& path) { std::filesystem::remove(path); },
         deleting,
         {},
         false,
         ""},
        {"replaced by another infected file",
         kTrojanName,
         "x " + kTrojanMarker,
         [this](const std::string& path) {
             // The new file holds the same trojan and takes over the path in one step. What gives
             // it away is its identity, not its content, so it must be left alone even though
             // deletion is configured.
             std::filesystem::rename(writeFile("other", "y " + kTrojanMarker), path);
         },
         deleting,
         {},
         true,
         "y " + kTrojanMarker},
        {"replaced by a link",
         kTrojanName,
         "x " + kTrojanMarker,
         [this](const std::string& path) {
             // The target is infected too, so following the link would lead to a matching threat
             // in a file that was never listed.
             const std::string target = writeFile("target", "z " + kTrojanMarker);
             std::filesystem::remove(path);
             std::filesystem::create_symlink(target, path);
         },
         deleting,
         {},
         true,
         "z " + kTrojanMarker},
        {"no longer infected",
         kTrojanName,
         "x " + kTrojanMarker,
         [this](const std::string& path) { writeFile(path.substr(root_.path().size() + 1), "ok"); },
         deleting,
         {},
         true,
         "ok"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The case name serves as the file name, which keeps the cases apart in one folder.
        const std::string path = writeFile("files/" + each.name, each.content);
        // The serialisation is taken before the change below; taken afterwards, it would describe
        // the replacement and the case would prove nothing.
        pl::Dictionary threat =
            listedThreat(each.threatName, path, serialisationOf(path, each.threatName));
        if (each.meanwhile) {
            each.meanwhile(path);
        }
        const auto reported =
            each.configuration ? cleanUp({threat}, each.configuration) : cleanUp({threat});
        // The threat is reported once even when nothing was done to it; the empty action list
        // tells the difference.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(actionsOf(reported[0]), each.actions);
        EXPECT_EQ(reported[0].at(pl::key(QDMEventSeverity)),
                  pl::Value(pl::key(QDMEventSeverityThreat)));
        EXPECT_EQ(reported[0].at(pl::key(QDMEventCategory)),
                  pl::Value(pl::key(QDMEventCategoryThreatDetails)));
        EXPECT_EQ(reported[0].at("ThreatId"), pl::Value(std::uint64_t{42}));
        // symlink_status looks at the path itself, so a link left in place counts as remaining
        // whatever it points to.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), each.fileRemains);
        if (each.fileRemains && !std::filesystem::is_symlink(path)) {
            // "=" stands for the content written at the start, which spares the cases that expect
            // no change from repeating it.
            EXPECT_EQ(readWholeFile(path),
                      each.contentAfter == "=" ? each.content : each.contentAfter);
        }
    }
}

TEST_F(CleanupExecutorTest, SerialisationNamingAnotherFileTouchesNothing) {
    const std::string listed = writeFile("listed.bin", "x " + kTrojanMarker);
    const std::string other = writeFile("other.bin", "y " + kTrojanMarker);
    // This file is really infected with the threat its entry names, so the mismatch of the paths
    // is the only reason to leave it alone.
    const std::string notListedAnywhere =
        writeFile("victim.com", orvex::dataset::standardTestFile());
    const auto deleting = std::make_shared<QDMScanConfiguration>(
        pl::Dictionary{{pl::key(QDMScanInfectedFileKey), true},
                       {pl::key(QDMScanInfectedFileActionKey), QDMScanInfectedFileActionDelete}});
    // The first two entries list one file but carry the serialisation of another; the third
    // carries bytes that are no serialisation. All three must be reported without actions,
    // although deletion is configured.
    const auto reported = cleanUp(
        {listedThreat(kTrojanName, listed, serialisationOf(other, kTrojanName)),
         listedThreat(kTestFileName, listed, serialisationOf(notListedAnywhere, kTestFileName)),
         listedThreat(kTrojanName, listed, pl::Data{'b', 'a', 'd'})},
        deleting);
    ASSERT_EQ(reported.size(), 3u);
    for (const auto& details : reported) {
        EXPECT_TRUE(actionsOf(details).empty());
    }
    // Neither the file listed nor the one named by the serialisation may pay for the disagreement.
    EXPECT_TRUE(std::filesystem::exists(listed));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(readWholeFile(notListedAnywhere), orvex::dataset::standardTestFile());
}

TEST_F(CleanupExecutorTest, MovedFileReportsItsNewPlaceAndDropsTheSerialisation) {
    const std::string path = writeFile("moving.bin", "x " + kTrojanMarker);
    // A destination folder is given but no action, and the expected outcome is a move into that
    // folder.
    const auto moving = std::make_shared<QDMScanConfiguration>(
        pl::Dictionary{{pl::key(QDMScanInfectedFileKey), true},
                       {pl::key(QDMScanInfectedFolderKey), root_.path() + "/Infected"}});
    const auto reported =
        cleanUp({listedThreat(kTrojanName, path, serialisationOf(path, kTrojanName))}, moving);
    ASSERT_EQ(reported.size(), 1u);
    // The trojan cannot be disinfected, which is reported first as 4; the move follows as 2.
    EXPECT_EQ(actionsOf(reported[0]), (std::vector<std::int64_t>{4, 2}));
    // The serialisation names the old path, where the file no longer is, so it must not be handed
    // on with the report.
    EXPECT_FALSE(reported[0].contains(QDMThreatSerialisation));
    const pl::Value& component = reported[0].at(pl::key(QDMThreatComponents)).ifArray()->front();
    // The report keeps both places: the original path for the record and the new one as the file's
    // current path.
    EXPECT_EQ(component.find(QDMThreatComponentOriginalFilePath)->stringOr(""), path);
    EXPECT_EQ(component.find(QDMThreatComponentFilePath)->stringOr(""),
              root_.path() + "/Infected/moving.bin");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CleanupExecutorTest, ConfigurationScansArchivesAndDisinfectsWithoutMovingOrDeleting) {
    const auto configuration = QDMCleanupExecutor::cleanupConfiguration();
    EXPECT_TRUE(configuration->scanArchives());
    EXPECT_TRUE(configuration->scanControlledApplications());
    EXPECT_TRUE(configuration->autoDisinfect());
    EXPECT_FALSE(configuration->handlesInfectedFiles());
    // An empty list yields no details, while cleanUp still checks that the end was announced once.
    EXPECT_TRUE(cleanUp({}).empty());
}

} // namespace
} // namespace scankit::testing
