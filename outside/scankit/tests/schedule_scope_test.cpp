// Schedule edits, the next execution time on the calendar, scope edits and exclusion rules.
#include "outside/scankit/exclusion.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/tests/local_date.h"
#include "platform/runloop/wall_clock.h"
#include "platform/testsupport/testsupport.h"

#include <ctime>
#include <gtest/gtest.h>

namespace scankit {
namespace {

using namespace std::chrono_literals;
using tavrel::dateDescription;

// Stores the lists just as given, so tests can also put in day names and times that mean nothing,
// such as Funday or junk.
QDMScanSchedule scheduleOf(std::vector<std::string> days, pl::Array times, bool enabled = true) {
    QDMScanSchedule schedule;
    schedule.enabled = enabled;
    schedule.days = std::move(days);
    schedule.times = std::move(times);
    return schedule;
}

TEST(ScanSchedule, RemoveDuplicateTimesKeepsTheFirstOfEachTimeOfDay) {
    QDMScanSchedule schedule =
        scheduleOf({"Monday"}, {"10:00", "09:30", "10:00:00", "junk", "09:30"});
    // 10:00:00 is the same time of day as 10:00, so the spelling that came first stays. Text that
    // is no time is kept, and the order does not change: five entries become three.
    schedule.removeDuplicateTimes();
    EXPECT_EQ(schedule.times, (pl::Array{"10:00", "09:30", "junk"}));
}

TEST(ScanSchedule, IsEqualToScheduleComparesWhatAUserSees) {
    const QDMScanSchedule base = scheduleOf({"Monday", "Friday"}, {"10:00", "18:00"});
    struct Case {
        const char* what;
        QDMScanSchedule other;
        bool equal;
    };
    // The second row differs from the base in day order, time order, spelling and a doubled time,
    // and still counts as equal. The later rows change one thing each and must not.
    const Case cases[] = {
        {"same", base, true},
        {"other order and stored form",
         scheduleOf({"Friday", "Monday"}, {"18:00:00", "10:00", "10:00"}), true},
        {"disabled", scheduleOf({"Monday", "Friday"}, {"10:00", "18:00"}, false), false},
        {"one day fewer", scheduleOf({"Monday"}, {"10:00", "18:00"}), false},
        {"another time", scheduleOf({"Monday", "Friday"}, {"10:00", "18:01"}), false},
        {"no times", scheduleOf({"Monday", "Friday"}, {}), false},
    };
    for (const Case& each : cases) {
        // Asked in both directions, because a comparison that only looks for its own entries in
        // the other schedule would miss extra ones there.
        EXPECT_EQ(base.isEqualToSchedule(each.other), each.equal) << each.what;
        EXPECT_EQ(each.other.isEqualToSchedule(base), each.equal) << each.what;
    }
}

using NextExecutionTime = BerlinTimeZoneTest;

TEST_F(NextExecutionTime, EarliestOfTheScheduledDaysAndTimes) {
    // 2026-12-14 is a Monday.
    const auto monday9 = localDate(2026, 12, 14, 9, 0);
    // Wednesday and 18:00 are listed first on purpose: the earliest moment wins, not the first
    // entry. At Monday 09:00 that is the same day at 10:00.
    EXPECT_EQ(scheduleOf({"Wednesday", "Monday"}, {"18:00", "10:00"}).nextExecutionTime(monday9),
              localDate(2026, 12, 14, 10, 0));
    // 08:00 has already passed at 09:00, so the only scheduled day comes round a week later, on
    // the 21st.
    EXPECT_EQ(scheduleOf({"Monday"}, {"08:00"}).nextExecutionTime(monday9),
              localDate(2026, 12, 21, 8, 0));
    // The unknown day and the unreadable time are passed over, and what is left, Tuesday at 07:15,
    // still counts.
    EXPECT_EQ(scheduleOf({"Funday", "Tuesday"}, {"junk", "07:15"}).nextExecutionTime(monday9),
              localDate(2026, 12, 15, 7, 15));
    // Three ways to have no next time: a disabled schedule, no days at all, and only a day name
    // that is not known.
    EXPECT_FALSE(scheduleOf({"Monday"}, {"10:00"}, false).nextExecutionTime(monday9));
    EXPECT_FALSE(scheduleOf({}, {"10:00"}).nextExecutionTime(monday9));
    EXPECT_FALSE(scheduleOf({"Funday"}, {"10:00"}).nextExecutionTime(monday9));
}

// Sunday 10:00 seen on the Saturday before each change of 2026 (29 March, 25 October). Adding
// the plain seconds from the Saturday's midnight (one day and ten hours) is an hour off each
// time; the calendar keeps 10:00 local time.
TEST_F(NextExecutionTime, KeepsTheLocalTimeAcrossBothDaylightSavingChanges) {
    const QDMScanSchedule sunday10 = scheduleOf({"Sunday"}, {"10:00"});
    struct Case {
        std::chrono::system_clock::time_point now;
        std::chrono::system_clock::time_point saturdayMidnight;
        const char* expected;
        std::chrono::seconds plainSecondsError;
    };
    // In March, Saturday's midnight is 23:00 UTC on Friday; 34 hours later it is 09:00 UTC on
    // Sunday, one hour after the expected 08:00. In October, midnight is 22:00 UTC on Friday; 34
    // hours later it is 08:00 UTC, one hour before the expected 09:00.
    const Case cases[] = {
        {localDate(2026, 3, 28, 12, 0), localDate(2026, 3, 28, 0, 0), "2026-03-29 08:00:00 +0000",
         1h},
        {localDate(2026, 10, 24, 12, 0), localDate(2026, 10, 24, 0, 0), "2026-10-25 09:00:00 +0000",
         -1h},
    };
    for (const Case& each : cases) {
        const auto next = sunday10.nextExecutionTime(each.now);
        ASSERT_TRUE(next);
        EXPECT_EQ(dateDescription(*next), each.expected);
        const auto plainSeconds = each.saturdayMidnight + 24h + 10h;
        // Shows that the case really spans a clock change: a positive difference means the plain
        // sum comes too late, a negative one too early.
        EXPECT_EQ(plainSeconds - *next, each.plainSecondsError) << each.expected;
    }
}

TEST(ScanScope, RemoveMoveAndSetAPath) {
    QDMScanScope scope;
    for (const char* path : {"/a", "/b", "/c", "/d"}) {
        // Inserting at the current count appends, so the paths keep the order of the list.
        scope.insertObjectInScanItemsAtIndex(QDMScanItem::scanItemWithPathEnabled(path, true),
                                             scope.countOfScanItems());
    }
    // Holds the scope by reference, so a call shows its state at that moment. A space follows each
    // path, the last one included.
    const auto paths = [&scope] {
        std::string joined;
        for (const auto& item : scope.scanItems()) {
            joined += item->path() + " ";
        }
        return joined;
    };
    // The target index counts in the list after the item was taken out: without /a the list is /b
    // /c /d, and index 2 there lies between /c and /d.
    scope.moveScanItemFromIndexToIndex(0, 2);
    EXPECT_EQ(paths(), "/b /c /a /d ");
    scope.moveScanItemFromIndexToIndex(3, 0);
    EXPECT_EQ(paths(), "/d /b /c /a ");
    // A target beyond the end means the end, so /b becomes the last item.
    scope.moveScanItemFromIndexToIndex(1, 99);
    EXPECT_EQ(paths(), "/d /c /a /b ");
    // A source beyond the end changes nothing, and neither does a removal at such an index further
    // down.
    scope.moveScanItemFromIndexToIndex(9, 0);
    EXPECT_EQ(paths(), "/d /c /a /b ");
    scope.removeObjectFromScanItemsAtIndex(1);
    scope.removeObjectFromScanItemsAtIndex(9);
    EXPECT_EQ(paths(), "/d /a /b ");
    // The list hands out the scope's own items, so a path changed through it shows in the scan
    // paths.
    scope.scanItems()[0]->setPath("/e");
    EXPECT_EQ(scope.arrayWithAllScanPaths(), (std::vector<std::string>{"/e", "/a", "/b"}));
}

TEST(PathBasedExclusion, ValidateRule) {
    const struct {
        // A std::string and not a C string, because one rule holds a NUL character, which would
        // cut a C string short; that case gives its length of 6 explicitly.
        std::string rule;
        bool valid;
    } cases[] = {
        {"/Users/Shared-1/", true},
        {"/Users/bob/file.txt", true},
        {"/a", true},
        {"/with space/and ümlaut/", true},
        {"", false},
        {"/", false},
        {"relative/path", false},
        {"~/Documents/", false},
        {"/double//slash", false},
        {"/ends/double//", false},
        {"/dot/./here", false},
        {"/up/../there", false},
        {"/..", false},
        {"/tab\there", false},
        {std::string("/nul\0x", 6), false},
        {"/" + std::string(5000, 'x'), false},
    };
    // Accepted rules start with a slash and may end with one. Refused are the bare root, empty,
    // single-dot and double-dot parts, the control characters tried here, and a rule of 5001
    // characters.
    for (const auto& each : cases) {
        EXPECT_EQ(QDMPathBasedExclusion::validateRule(each.rule), each.valid) << each.rule;
    }
}

TEST(PathBasedExclusion, RulesExcludeAFileOrAFolderAndAllBelowIt) {
    // The trailing slash decides: without it a rule covers that one path, with it the folder
    // itself and what lies below. Whole path parts are compared, so /a/folder/ does not cover
    // /a/folderx.
    const struct {
        const char* rule;
        const char* path;
        bool excluded;
    } cases[] = {
        {"/a/file", "/a/file", true},        {"/a/file", "/a/file2", false},
        {"/a/file", "/a/file/x", false},     {"/a/folder/", "/a/folder", true},
        {"/a/folder/", "/a/folder/x", true}, {"/a/folder/", "/a/folder/x/y", true},
        {"/a/folder/", "/a/folderx", false}, {"/a/folder/", "/a", false},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(QDMPathBasedExclusion::ruleExcludesPath(each.rule, each.path), each.excluded)
            << each.rule << " " << each.path;
    }
}

TEST(ScanConfiguration, ExclusionEditsKeepTheStoredTexts) {
    QDMScanConfiguration configuration;
    // Index 9 is past the end of the empty list, so both items are appended.
    configuration.insertExclusionItemsFromArray({QDMExclusionItem("/b/"), QDMExclusionItem("bad")},
                                                9);
    configuration.insertExclusionItemsFromArray({QDMExclusionItem("/a")}, 0);
    // There is no item at index 7 of three, so the removal is ignored.
    configuration.removeExclusionItemAtIndex(7);
    EXPECT_EQ(configuration.countOfExclusionItems(), 3u);
    EXPECT_EQ(configuration.configOptions().find("Exclusions")->second,
              (pl::Value(pl::Array{"/a", "/b/", "bad"})));
    // The text "bad" does not start with a slash, so it is no valid rule. It stays in the stored
    // list all the same and is only filtered out here.
    EXPECT_EQ(configuration.validExclusionRules(), (std::vector<std::string>{"/a", "/b/"}));
    configuration.removeExclusionItemAtIndex(0);
    EXPECT_EQ(configuration.exclusionItems(),
              (std::vector<QDMExclusionItem>{QDMExclusionItem("/b/"), QDMExclusionItem("bad")}));
}

} // namespace
} // namespace scankit
