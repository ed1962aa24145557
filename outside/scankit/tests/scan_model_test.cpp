/*
 * Runs a scan through its keyed archive, its observable properties, its typed options and its
 * choice of local volumes. One fully set scan is encoded into a plain dictionary; that dictionary
 * is the measure of equality in the round trip and the well-formed start that the refusal test
 * spoils one key at a time. The property test instead drives a fresh scan through single sets, a
 * live status and a completion while observers write into one shared list, so the order of its
 * calls matters.
 */
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/plist/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scankit {
namespace {

using ::testing::ElementsAre;

// Stands for the scan-client classes: archived under another name, rebuilt as another class.
class ClientLikeScan : public QDMScan {
  public:
    std::string className() const override { return "ClientScan"; }
};
class ServerLikeScan : public QDMScan {
  public:
    // Seeing this name after decoding shows that the object made by the registered factory was the
    // one filled in.
    std::string className() const override { return "ServerScan"; }
};

std::shared_ptr<QDMScan> fullScan() {
    auto scan = std::make_shared<ClientLikeScan>();
    scan->setName("Documents");
    scan->setIdentifier("0F5A-DOCS");
    scan->setGroup(QDMScanGroupUser);
    scan->setOwnerUID(501);
    QDMScanSchedule schedule;
    schedule.enabled = true;
    schedule.enableDay("Monday");
    schedule.enableDay("Friday");
    schedule.times = {"09:30", "18:00"};
    scan->setSchedule(schedule);
    // Both inserts go to index 0, so the later one, the enabled /a, ends up before the disabled
    // /b.
    scan->scope().insertObjectInScanItemsAtIndex(QDMScanItem::scanItemWithPathEnabled("/b", false),
                                                 0);
    scan->scope().insertObjectInScanItemsAtIndex(QDMScanItem::scanItemWithPathEnabled("/a", true),
                                                 0);
    // Archives are scanned by default, so storing false here makes an option lost in the archive
    // show up in the comparison.
    scan->setConfiguration(std::make_shared<QDMScanConfiguration>(pl::Dictionary{
        {std::string(QDMScanArchivesKey), false}, {std::string(QDMScanAutoDisinfectKey), true}}));
    return scan;
}

// Flattens a scan to what its own encoder writes. The class name is not part of it: the round trip
// compares a ClientScan with a ServerScan this way and expects equal dictionaries.
pl::Dictionary coderOf(const QDMScan& scan) {
    pl::Dictionary coder;
    scan.encodeWithCoder(coder);
    return coder;
}

TEST(KeyedArchive, RoundTripWithClassNamesMappedBothWays) {
    const auto original = fullScan();
    QDMKeyedArchiver archiver;
    // The name is exchanged on both sides: ClientScan is written as QDMIPCScan, and the reader
    // turns QDMIPCScan into a ServerLikeScan. Neither side has to know the other's class.
    archiver.setClassNameForClass("QDMIPCScan", "ClientScan");
    const pl::Data archive = archiver.archivedDataWithRootObject(*original);

    QDMKeyedUnarchiver unarchiver;
    unarchiver.setClassForClassName("QDMIPCScan",
                                    [] { return std::make_shared<ServerLikeScan>(); });
    std::string className;
    const auto decoded = unarchiver.decodeRootObject(archive, &className);
    // The out parameter receives the name stored in the archive, not the name of the rebuilt
    // object.
    EXPECT_EQ(className, "QDMIPCScan");
    EXPECT_EQ(decoded->className(), "ServerScan");
    EXPECT_EQ(coderOf(*decoded), coderOf(*original));
    // /b was archived as disabled, so it survives as an item but is left out of the paths to scan.
    EXPECT_THAT(decoded->scope().arrayWithAllScanPaths(), ElementsAre("/a"));
    EXPECT_TRUE(decoded->isDestructive());
    EXPECT_EQ(decoded->ownerUID(), 501u);
    EXPECT_EQ(decoded->schedule(), original->schedule());

    // Without the mapping the class keeps its own name, which a strict reader refuses.
    std::string plainName;
    // The unarchiver still has its mapping for QDMIPCScan, but this fresh archiver has none and
    // writes ClientScan, a name nobody registered.
    EXPECT_THROW(unarchiver.decodeRootObject(
                     QDMKeyedArchiver().archivedDataWithRootObject(*original), &plainName),
                 ns::Exception);
}

TEST(KeyedArchive, RefusesWhatIsNotAScanArchive) {
    pl::Dictionary good = coderOf(*fullScan());
    // The scan's encoder does not write the class, so it is added by hand to get the shape of a
    // root object.
    good["$class"] = "QDMScan";
    // Works on a copy, so a case differs from the good dictionary in one key only and the cases
    // cannot influence one another.
    const auto with = [&](std::string key, pl::Value value) {
        pl::Dictionary changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    const auto without = [&](std::string key) {
        pl::Dictionary changed = good;
        changed.erase(key);
        return changed;
    };
    struct Case {
        const char* what;
        pl::Value archive;
    } cases[] = {
        {"an array", pl::Array{1, 2}},
        {"no class", without("$class")},
        {"a class that is not a text", with("$class", 7)},
        {"an unknown class", with("$class", "NSObject")},
        {"no identifier", without("Identifier")},
        {"an empty identifier", with("Identifier", "")},
        {"a numeric name", with("Name", 3)},
        {"a textual group", with("Group", "2")},
        {"a negative owner", with("OwnerUID", -1)},
        {"items that are not a list", with("ScanItems", "a")},
        {"an item that is not a dictionary", with("ScanItems", pl::Array{"/a"})},
        {"an item without a path", with("ScanItems", pl::Array{pl::Dictionary{{"Enabled", true}}})},
        {"a numeric day", with("ScheduleDays", pl::Array{1})},
        {"a boolean time", with("ScheduleTimes", pl::Array{true})},
        {"options that are not a dictionary", with("QDMScanConfigurationOptions", pl::Array{})},
        {"a textual last scan", with("LastScanned", "yesterday")},
    };
    // One reader serves all cases, so a refusal must leave it fit for the next archive.
    QDMKeyedUnarchiver unarchiver;
    for (const Case& c : cases) {
        const pl::EncodeResult bytes = pl::encode(c.archive, pl::Format::Binary);
        ASSERT_TRUE(bytes) << c.what;
        // A try block instead of EXPECT_THROW, because the name inside the exception is checked
        // too. ADD_FAILURE does not end the test, so the remaining cases still run.
        try {
            unarchiver.decodeRootObject(*bytes.bytes);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ns::Exception& refused) {
            EXPECT_EQ(refused.name, NSInvalidUnarchiveOperationException) << c.what;
        }
    }
    // No key is spoiled here; only the encoding differs from the cases above.
    const pl::EncodeResult xml = pl::encode(pl::Value(good), pl::Format::Xml);
    EXPECT_THROW(unarchiver.decodeRootObject(*xml.bytes), ns::Exception);
    // Begins like a binary property list but ends after nine bytes, too short to hold the trailer
    // that the format needs.
    const pl::Data garbage = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff};
    EXPECT_THROW(unarchiver.decodeRootObject(garbage), ns::Exception);
}

TEST(ScanProperties, ObserversHearOldAndNewValuesAndDerivedChanges) {
    auto scan = QDMScan::scan();
    std::vector<std::string> heard;
    // The empty key subscribes to all properties. The returned registration has to be kept, as it
    // is what ends the subscription later.
    auto registration = scan->addObserver(
        "", [&](std::string_view key, const pl::Value& old, const pl::Value& now) {
            // Values that are not integers are written as -1, which is why the change of IsRunning
            // is expected as -1->-1.
            heard.push_back(std::string(key) + ":" + std::to_string(old.integerOr(-1)) + "->" +
                            std::to_string(now.integerOr(-1)));
        });
    scan->setValueForKey(QDMScanFilesRemainingKey, 3);
    // Setting the same value again must stay silent: the expected list holds FilesRemaining once.
    scan->setValueForKey(QDMScanFilesRemainingKey, 3);
    scan->setValueForKey(QDMScanExecutionStateKey, 1);
    scan->setValueForKey(QDMScanThreatsKey, 2);
    // Nothing scanned of three: the amount completed stays 0 and is not announced.
    EXPECT_THAT(heard, ElementsAre("FilesRemaining:0->3", "ExecutionState:0->1", "IsRunning:-1->-1",
                                   "Threats:0->2"));
    EXPECT_TRUE(scan->isRunning());

    heard.clear();
    auto scanned = scan->addObserver(std::string(QDMScanAmountCompletedKey),
                                     [&](std::string_view, const pl::Value&, const pl::Value& now) {
                                         heard.push_back(std::to_string(*now.ifReal()));
                                     });
    // Ends the first subscription before the next changes; otherwise its lines would mix with the
    // percentages in the same list.
    registration.reset();
    // The values arrive one after the other, scanned files first. With 3 still remaining, 1
    // scanned gives 1 of 4, or 25; then remaining drops to 1 and gives 1 of 2, or 50. In the other
    // order 25 would not be heard.
    scan->updateStatusFromLiveStatus(
        {{std::string(QDMScanFilesScannedKey), 1}, {std::string(QDMScanFilesRemainingKey), 1}});
    EXPECT_THAT(heard, ElementsAre("25.000000", "50.000000"));
    EXPECT_DOUBLE_EQ(scan->amountCompleted(), 50.0);

    // Completion alone has to return the scan to idle, clear the one file still remaining and set
    // the date of the last scan.
    scan->scanExecutionCompletedWithStatus({{std::string(QDMScanCompleteKey), 1}});
    EXPECT_EQ(scan->executionState(), QDMScanExecutionStateIdle);
    EXPECT_EQ(scan->filesRemaining(), 0u);
    EXPECT_TRUE(scan->lastScanned().has_value());
}

TEST(ScanConfigurationOptions, ReadTypedWithDefaults) {
    const QDMScanConfiguration plain;
    EXPECT_TRUE(plain.scanArchives());
    EXPECT_FALSE(plain.isDestructive());
    EXPECT_EQ(plain.scanType(), QDMScanTypeOnDemand);
    const QDMScanConfiguration odd(pl::Dictionary{{std::string(QDMScanInfectedFileKey), 1},
                                                  {std::string(QDMScanType), "0"},
                                                  {std::string(QDMScanInfectedFileActionKey), 1}});
    // Values of the wrong type read as absent.
    EXPECT_FALSE(odd.handlesInfectedFiles());
    EXPECT_EQ(odd.scanType(), QDMScanTypeOnDemand);
    // An option of the right type in the same dictionary is still read, so its badly typed
    // neighbours do not spoil it.
    EXPECT_EQ(odd.infectedFileAction(), QDMScanInfectedFileActionDelete);
    EXPECT_TRUE(QDMScanConfiguration(pl::Dictionary{{std::string(QDMScanInfectedFileKey), true}})
                    .isDestructive());
}

TEST(LocalVolumes, OnlyLocalFileSystemsOfTheMountTable) {
    const std::string table = "/dev/sda1 / ext4 rw 0 0\n"
                              "proc /proc proc rw 0 0\n"
                              "server:/export /mnt/nfs nfs4 rw 0 0\n"
                              "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n"
                              "//host/share /mnt/smb cifs rw 0 0\n"
                              "/dev/sda1 / ext4 rw 0 0\n"
                              "garbage\n";
    // The network, proc and tmpfs entries drop out, the repeated root is listed once, the line
    // without fields is skipped, and the octal escape \040 becomes a space.
    EXPECT_THAT(localMountPointsFromMountTable(table), ElementsAre("/", "/media/My Disk"));

    // No item is inserted, so the paths that come back can only stem from the switch for all local
    // volumes.
    QDMScanScope scope;
    scope.setAllLocalVolumes(true);
    EXPECT_FALSE(scope.arrayWithAllScanPaths().empty());
}

} // namespace
} // namespace scankit
