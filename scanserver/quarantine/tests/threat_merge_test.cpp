/*
 * Checks updateThreatInfo, which merges a new report of a threat into the record already listed.
 * The tests build a listed record dated kBefore and a report dated kAfter, run the merge on the
 * listed record in place, and read the outcome back from that same record. The origin argument
 * chooses between an ordinary merge and a rescan merge, in which a component the report leaves out
 * counts as gone from its place.
 */
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_list_keys.h"
#include "scanserver/quarantine/threat_merge.h"

#include <gtest/gtest.h>

namespace tavrel::quarantine {
namespace {

using namespace scankit;
using testing::with;

// The report is an hour later than the listed record and both lie before kNow, so the sort order
// shows which record a component took its date from.
const pl::Date kBefore = pl::Date::fromUnixTime(1.7e9);
const pl::Date kAfter = pl::Date::fromUnixTime(1.7e9 + 3600);
const pl::Date kNow = pl::Date::fromUnixTime(1.8e9);

pl::Dictionary listedThreat(const std::vector<std::string>& paths) {
    return with(testing::threatEvent("Test-Virus", paths, false), QDMThreatDateDetected, kBefore);
}

pl::Dictionary report(const std::vector<std::string>& paths) {
    return with(testing::threatEvent("Test-Virus", paths, false), QDMThreatDateDetected, kAfter);
}

// Collects one value per component in stored order, so a comparison checks order as well as
// content. A component without the key gives "-", one whose value is not a text gives an empty
// string. The record must hold a component array, because the result of ifArray is dereferenced at
// once.
std::vector<std::string> places(const pl::Dictionary& threat, std::string_view key) {
    std::vector<std::string> found;
    for (const pl::Value& component : *threat.at(std::string(QDMThreatComponents)).ifArray()) {
        const pl::Value* value = component.find(key);
        found.push_back(value != nullptr ? value->stringOr("") : "-");
    }
    return found;
}

TEST(ThreatMerge, FlagsOnlyGainActionsAccumulateDatesFollowTheReport) {
    pl::Dictionary listed = with(listedThreat({"/a"}), QDMThreatActions, pl::Array{2});
    listed[std::string(QDMThreatIsManualCleanupRequired)] = true;
    pl::Dictionary newReport = with(report({"/a"}), QDMThreatActions, pl::Array{0, 4});
    newReport[std::string(QDMThreatIsFullScanRequired)] = true;
    // Listed as true and reported as false: the merge must keep true, so a later report cannot
    // withdraw the need for manual cleanup.
    newReport[std::string(QDMThreatIsManualCleanupRequired)] = false;
    // Unlike the flags that only gain, this one follows the report down to false.
    newReport[std::string(QDMThreatIsDisinfectable)] = false;
    newReport[std::string(QDMThreatScanType)] = 0;

    updateThreatInfo(listed, newReport, ReportOrigin::Scan, {kNow, true});
    EXPECT_EQ(listed[std::string(QDMThreatActions)], (pl::Array{2, 4})) << "0 is never appended";
    EXPECT_EQ(listed[std::string(QDMThreatIsFullScanRequired)], true);
    EXPECT_EQ(listed[std::string(QDMThreatIsManualCleanupRequired)], true);
    EXPECT_EQ(listed[std::string(QDMThreatIsDisinfectable)], false);
    EXPECT_EQ(listed[std::string(QDMThreatIsRebootRequired)], false) << "detected before the boot";
    EXPECT_EQ(listed[std::string(QDMThreatDateDetectedLast)], kAfter);
    EXPECT_EQ(listed[std::string(QDMThreatScanType)], 1) << "kept when listed";

    // With the same two dates, a rescan must add neither a last detection date nor a reboot flag:
    // meeting the threat again is not a new detection.
    pl::Dictionary fromRescan = listedThreat({"/a"});
    updateThreatInfo(fromRescan, report({"/a"}), ReportOrigin::Rescan, {kNow, false});
    EXPECT_FALSE(fromRescan.contains(QDMThreatDateDetectedLast));
    EXPECT_FALSE(fromRescan.contains(QDMThreatIsRebootRequired));
}

TEST(ThreatMerge, ComponentsOrderedByReportThenPathIgnoringCase) {
    // /d is in both lists and takes the report's date, so it sorts among the newcomers. By byte
    // value /B would come before /a; its place after /a shows that case is ignored.
    pl::Dictionary listed = listedThreat({"/c", "/d"});
    updateThreatInfo(listed, report({"/d", "/B", "/a"}), ReportOrigin::Scan, {kNow, false});
    // /c keeps the listed threat's older date; the others carry the report's.
    EXPECT_EQ(places(listed, QDMThreatComponentFilePath),
              (std::vector<std::string>{"/c", "/a", "/B", "/d"}));
}

TEST(ThreatMerge, ComponentLeavingItsPlace) {
    // A report of the component at its new place replaces the entry of its earlier place.
    pl::Dictionary listed = listedThreat({"/a", "/b"});
    // The component now lies at /infected/a and names /a as its origin. The merge has to match it
    // with the listed /a through that origin; matched by its present path alone, /a would remain
    // as a third entry.
    pl::Value moved = testing::component("/infected/a");
    moved.set(QDMThreatComponentOriginalLocation, "/a");
    moved.set(QDMThreatComponentOriginalFilePath, "/a");
    updateThreatInfo(listed, with(report({}), QDMThreatComponents, pl::Array{moved}),
                     ReportOrigin::Scan, {kNow, false});
    EXPECT_EQ(places(listed, QDMThreatComponentFilePath),
              (std::vector<std::string>{"/b", "/infected/a"}));

    // A rescan that no longer finds a component reports it gone from its place.
    for (const ReportOrigin origin : {ReportOrigin::Scan, ReportOrigin::Rescan}) {
        pl::Dictionary rescanned = listedThreat({"/a", "/b"});
        rescanned[std::string(QDMThreatSerialisation)] = pl::Data{1};
        updateThreatInfo(rescanned, report({"/a"}), origin, {kNow, false});
        const bool rescan = origin == ReportOrigin::Rescan;
        // /b is missing from the report. After a scan it stays as it was; after a rescan its
        // present place is empty and /b is found under the original-place keys. Either way it
        // comes first, because it keeps the older date.
        EXPECT_EQ(places(rescanned, QDMThreatComponentFilePath),
                  (std::vector<std::string>{rescan ? "-" : "/b", "/a"}));
        EXPECT_EQ(places(rescanned, QDMThreatComponentLocationInformation),
                  (std::vector<std::string>{rescan ? "-" : "/b", "/a"}));
        EXPECT_EQ(places(rescanned, QDMThreatComponentOriginalFilePath),
                  (std::vector<std::string>{rescan ? "/b" : "-", "-"}));
        EXPECT_EQ(places(rescanned, QDMThreatComponentOriginalLocation),
                  (std::vector<std::string>{rescan ? "/b" : "-", "-"}));
        EXPECT_EQ(rescanned.contains(QDMThreatSerialisation), !rescan)
            << "a serialisation naming a place that is gone is dropped";
    }
}

TEST(ThreatMerge, FoundComponentIsUpdatedFromTheReport) {
    pl::Dictionary listed = listedThreat({"/a"});
    pl::Value found = testing::component("/a");
    found.set(QDMThreatComponentDisinfectionResult, 5);
    // A component's own actions follow the rule for the threat's actions: 0 is dropped, so {0, 5}
    // leaves {5}.
    found.set(QDMThreatActions, pl::Array{0, 5});
    updateThreatInfo(listed, with(report({}), QDMThreatComponents, pl::Array{found}),
                     ReportOrigin::Scan, {kNow, false});
    const pl::Value& merged = listed[std::string(QDMThreatComponents)].ifArray()->front();
    EXPECT_EQ(*merged.find(QDMThreatComponentDisinfectionResult), 5);
    EXPECT_EQ(*merged.find(QDMThreatActions), pl::Array{5});
}

TEST(ThreatMerge, KitLimitsApplyToTheMergedComponents) {
    std::vector<std::string> paths;
    for (int index = 0; index < 300; ++index) {
        // Counting from 1000 keeps the numbers four digits wide, so text order equals number order
        // and the last path made also sorts last.
        paths.push_back("/many/" + std::to_string(1000 + index));
    }
    pl::Dictionary listed = listedThreat({"/a"});
    updateThreatInfo(listed, report(paths), ReportOrigin::Scan, {kNow, false});
    const auto kept = places(listed, QDMThreatComponentFilePath);
    // One listed and 300 reported components make 301, cut to 128. The assertion ends the test on
    // a wrong size, since back() needs a non-empty list.
    ASSERT_EQ(kept.size(), 128u);
    EXPECT_EQ(kept.back(), "/many/1299");
}

} // namespace
} // namespace tavrel::quarantine
