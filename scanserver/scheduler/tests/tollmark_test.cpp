/*
 * Drives KVQTollmark against a hand-moved clock, a launcher that records its calls and a list of
 * posted notifications, so no scan process starts and weeks pass at once. A test schedules scans
 * by call, or writes plist definitions into two temporary folders and reloads, then moves the
 * clock and reads back entries, launches and notifications. Dates are written in Berlin local
 * time, one hour ahead of UTC in December, so a 10:00 scan is listed as 09:00 +0000. TZ therefore
 * has to be set before the first local date is worked out.
 */
#include "clients/scanserver/tollmark_protocol.h"
#include "outside/scankit/tests/local_date.h"
#include "platform/log/capture.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/scheduler/tollmark.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::scheduler {
namespace {

using scankit::localDate;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The owner is kept beside the arguments because the scheduler passes the user ID twice: as text
// for the program, and as the uid to launch under.
struct Launch {
    std::string program;
    std::vector<std::string> arguments;
    uid_t owner;
};

// Reports success for each launch and leaves the error string untouched, so the scheduler's branch
// for a failed launch is not entered in these tests.
class RecordingLauncher final : public ScanLauncher {
  public:
    bool launch(const std::string& program, const std::vector<std::string>& arguments, uid_t owner,
                std::string*) override {
        launches.push_back({program, arguments, owner});
        return true;
    }
    std::vector<Launch> launches;
};

constexpr uid_t kUser = testing::kPlainUserId;

class TollmarkTest : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so TZ already names Berlin when tzset reads
    // it.
    TollmarkTest() { ::tzset(); }
    ~TollmarkTest() override {
        // The scheduler goes while the loop, the clock and the Berlin zone still exist; tzset
        // comes after the zone is released so that the C library picks up TZ as it then stands.
        scheduler_.reset();
        zone_.reset();
        ::tzset();
    }

    // Built on first use and then reused, so entries and notifications add up over a test, and a
    // test may set the clock or write definitions before the scheduler exists.
    KVQTollmark& scheduler() {
        if (!scheduler_) {
            KVQTollmark::Environment environment;
            environment.clock = clock_;
            environment.launcher = launcher_;
            // Stands in for the distributed notification centre. The identifier is read with at()
            // and dereferenced at once, so a notification without it as text breaks the test
            // instead of passing unnoticed.
            environment.post = [this](std::string_view name, const pl::Dictionary& info) {
                posted_.emplace_back(std::string(name),
                                     *info.at(kKVQPreferenceScanIdentifier).ifString());
            };
            // A path that is not empty keeps the constructor from resolving the installed one.
            environment.kinboltPath = "/Kinbolt";
            // The first folder has no user, so a definition there may name its owner; in the
            // second, scans belong to kUser whatever the file says.
            environment.scanFolders = [this] {
                return std::vector<ScanFolder>{{systemFolder_, std::nullopt}, {userFolder_, kUser}};
            };
            scheduler_ = std::make_unique<KVQTollmark>(loop_, std::move(environment));
        }
        return *scheduler_;
    }

    // A failed ASSERT leaves this helper and not the calling test, which then goes on without the
    // file.
    void writeDefinition(const std::string& folder, const std::string& file,
                         pl::Dictionary definition) {
        fs::create_directories(folder);
        ASSERT_TRUE(
            pl::writeFile(folder + "/" + file, pl::Value(std::move(definition)), pl::Format::Xml));
    }

    // Leaves out "OwnerUID", so the owner comes from the folder unless a test adds the key.
    static pl::Dictionary definition(const std::string& identifier, pl::Array days,
                                     pl::Array times) {
        return {{"Name", "Scan " + identifier},
                {"Identifier", identifier},
                {"ScheduleEnabled", true},
                {"ScheduleDays", std::move(days)},
                {"ScheduleTimes", std::move(times)}};
    }

    // Moves the clock to `date` and lets the loop fire what is due.
    void advanceTo(Date date) {
        clock_->set(date);
        loop_.runFor(0s);
    }

    // Declared ahead of clock_ because members are initialised in order and localDate needs the
    // Berlin zone for the clock's start.
    std::optional<testing::ScopedEnv> zone_{std::in_place, "TZ", "Europe/Berlin"};
    testing::ScopedTempDir root_;
    std::string systemFolder_ = root_ / "system";
    std::string userFolder_ = root_ / "user";
    RunLoop loop_;
    // Monday 2026-12-14 09:00 in Berlin.
    std::shared_ptr<ManualWallClock> clock_ =
        std::make_shared<ManualWallClock>(localDate(2026, 12, 14, 9, 0));
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    // Pairs of notification name and scan identifier, in the order posted.
    std::vector<std::pair<std::string, std::string>> posted_;
    std::unique_ptr<KVQTollmark> scheduler_;
};

// Days and times are given latest first to show that the listing follows the fire dates and not
// the order of the arguments.
TEST_F(TollmarkTest, TwoDaysAndTwoTimesGiveFourTasksListedInDateOrder) {
    ASSERT_TRUE(scheduler().scheduleScanWithName("Weekly", "weekly", 0, {"Tuesday", "Monday"},
                                                 {"18:00", "10:00:00"}));
    const auto lines = scheduler().scheduledScanList();
    const std::vector<std::string> expected = {
        "weekly                               | 2026-12-14 09:00:00 +0000 | Monday    | "
        "10:00:00 | Weekly",
        "weekly                               | 2026-12-14 17:00:00 +0000 | Monday    | "
        "18:00:00 | Weekly",
        "weekly                               | 2026-12-15 09:00:00 +0000 | Tuesday   | "
        "10:00:00 | Weekly",
        "weekly                               | 2026-12-15 17:00:00 +0000 | Tuesday   | "
        "18:00:00 | Weekly",
    };
    EXPECT_EQ(lines, expected);
    // It is 09:00 on Monday, so Monday 10:00 is still ahead and is taken this week.
    EXPECT_EQ(scheduler().nextScheduledScanDate(), localDate(2026, 12, 14, 10, 0));
    // One notification stands for the whole scan, not one for each of its four tasks.
    EXPECT_EQ(posted_, (std::vector<std::pair<std::string, std::string>>{
                           {kKVQScanScheduledNotification, "weekly"}}));

    // Unscheduled, the entry keeps its name and lists on one line of blanks.
    ASSERT_TRUE(scheduler().unscheduleScanWithIdentifier("weekly"));
    EXPECT_FALSE(scheduler().scanIsScheduled("weekly"));
    // "weekly" has 6 characters and the identifier column 36, hence the 30 blanks.
    EXPECT_EQ(scheduler().scheduledScanList(),
              std::vector<std::string>{"weekly" + std::string(30, ' ') + " | " +
                                       std::string(25, ' ') + " | " + std::string(9, ' ') + " | " +
                                       std::string(8, ' ') + " | Weekly"});
    // The entry is still there, but without tasks it offers no date.
    EXPECT_FALSE(scheduler().nextScheduledScanDate());
    EXPECT_EQ(posted_.back(),
              std::make_pair(std::string(kKVQScanUnscheduledNotification), std::string("weekly")));
}

TEST_F(TollmarkTest, UnknownIdentifierUnschedulesNothingAndPostsNothing) {
    EXPECT_FALSE(scheduler().unscheduleScanWithIdentifier("nothing"));
    // Renaming looks the identifier up without inserting it; otherwise the entry check below would
    // find a nameless scan.
    scheduler().renameScanWithIdentifier("New", "nothing");
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(scheduler().scanEntries().empty());
}

// The clock reads 09:00:00 and new schedules count from five seconds later. 09:00:03 lies before
// 09:00:05, so the first match is the Monday after.
TEST_F(TollmarkTest, ATimeThreeSecondsAheadFirstFiresAWeekLater) {
    scheduler().scheduleScanWithName("Soon", "soon", 0, {"Monday"}, {"09:00:03"});
    EXPECT_EQ(scheduler().nextScheduledScanDate(), localDate(2026, 12, 21, 9, 0, 3));
    // Passing the skipped time must launch nothing, which shows the task really waits for the
    // 21st.
    advanceTo(localDate(2026, 12, 14, 9, 0, 10));
    EXPECT_TRUE(launcher_->launches.empty());
}

TEST_F(TollmarkTest, FiringLaunchesKinboltAsTheOwnerAndKeepsTenOClockAcrossTheChange) {
    // Berlin is still on summer time here and leaves it early on 25 October, so the first fire
    // date lies beyond the change: 10:00 local is then 09:00 UTC, not 08:00.
    clock_->set(localDate(2026, 10, 19, 9, 0));
    scheduler().scheduleScanWithName("Sunday", "sunday", kUser, {"Sunday"}, {"10:00"});
    EXPECT_EQ(scheduler().nextScheduledScanDate(), localDate(2026, 10, 25, 10, 0));
    // One second early nothing may start; the next step lands exactly on the fire date, which
    // counts as due.
    advanceTo(localDate(2026, 10, 25, 9, 59, 59));
    EXPECT_TRUE(launcher_->launches.empty());
    advanceTo(localDate(2026, 10, 25, 10, 0));
    ASSERT_EQ(launcher_->launches.size(), 1u);
    EXPECT_EQ(launcher_->launches[0].program, "/Kinbolt");
    EXPECT_EQ(launcher_->launches[0].arguments,
              (std::vector<std::string>{"sunday", std::to_string(kUser)}));
    EXPECT_EQ(launcher_->launches[0].owner, kUser);
    // After firing, the task has moved to the following Sunday at the same local time, without
    // being scheduled again.
    EXPECT_EQ(scheduler().nextScheduledScanDate(), localDate(2026, 11, 1, 10, 0));
    EXPECT_EQ(dateDescription(*scheduler().nextScheduledScanDate()), "2026-11-01 09:00:00 +0000");
}

TEST_F(TollmarkTest, InvalidDaysAndTimesAreLoggedAndSkipped) {
    log::ScopedLogCapture capture;
    // Three days and three times could make nine tasks, but just "Monday" with "10:00" is valid.
    // The integers stand for values of the wrong type, which are skipped like bad text.
    scheduler().scheduleScanWithName("Odd", "odd", 0, {"Funday", "Monday", std::int64_t{2}},
                                     {"25:00", "10:00", std::int64_t{7}});
    ASSERT_EQ(scheduler().scanEntries().at("odd").scheduledTasks_.size(), 1u);
    const auto messages = capture.messages();
    // The last line is logged before anything is checked, so it shows the arguments as given,
    // integers included.
    for (const char* expected :
         {"Invalid day 'Funday' encountered when scheduling scan with identifier:odd",
          "Invalid time format '25:00' encountered when scheduling scan with identifier:odd",
          "scheduleScanWithName: Odd | odd | 0 | (Funday, Monday, 2) | (25:00, 10:00, 7)"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
            << expected;
    }
}

TEST_F(TollmarkTest, ReloadReadsDefinitionsWithTheirOwners) {
    // System folder: no "OwnerUID" means root.
    writeDefinition(systemFolder_, "system.plist", definition("system", {"Monday"}, {"10:00"}));
    // Upper-case extension: not a definition.
    writeDefinition(systemFolder_, "shouted.PLIST", definition("shouted", {"Monday"}, {"10:00"}));
    // Scheduling off: skipped.
    auto off = definition("off", {"Monday"}, {"10:00"});
    // The key must be present and true; this file is complete otherwise, so the flag alone keeps
    // it out.
    off["ScheduleEnabled"] = false;
    writeDefinition(systemFolder_, "off.plist", off);
    // A user's file claiming root: the user's scan all the same.
    auto claim = definition("claim", {"Monday"}, {"11:00"});
    claim["OwnerUID"] = std::int64_t{0};
    writeDefinition(userFolder_, "claim.plist", claim);
    // A user's file taking the identifier of root's scan: skipped.
    writeDefinition(userFolder_, "system.plist", definition("system", {"Monday"}, {"12:00"}));

    // The system folder is listed first, so root's "system" entry already exists when the user's
    // file with that identifier is met.
    scheduler().reloadScheduledScans();
    const auto& entries = scheduler().scanEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("system").ownerUID_, 0u);
    // Still 10:00, not the 12:00 of the user's file: the later definition has not replaced root's.
    EXPECT_EQ(entries.at("system").scheduledTasks_.at(0).time_.description(), "10:00:00");
    EXPECT_EQ(entries.at("claim").ownerUID_, kUser);

    // One step passes both 10:00 and 11:00, so both scans fall due in the same pass and are
    // launched in order of their fire dates.
    advanceTo(localDate(2026, 12, 14, 11, 0));
    ASSERT_EQ(launcher_->launches.size(), 2u);
    EXPECT_EQ(launcher_->launches[0].arguments, (std::vector<std::string>{"system", "0"}));
    EXPECT_EQ(launcher_->launches[0].owner, 0u);
    EXPECT_EQ(launcher_->launches[1].arguments,
              (std::vector<std::string>{"claim", std::to_string(kUser)}));
    EXPECT_EQ(launcher_->launches[1].owner, kUser);
}

// In a user's folder, files owned by that user or by root are accepted; a file of a third user, a
// symbolic link and a FIFO are refused.
TEST_F(TollmarkTest, ReloadSkipsLinksFifosAndFilesOfOtherUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own files as another user";
    }
    writeDefinition(userFolder_, "mine.plist", definition("mine", {"Monday"}, {"10:00"}));
    ASSERT_EQ(::chown((userFolder_ + "/mine.plist").c_str(), kUser, kUser), 0);
    // Not handed over, so it stays owned by root, the user running the test.
    writeDefinition(userFolder_, "rooted.plist", definition("rooted", {"Monday"}, {"10:00"}));
    writeDefinition(userFolder_, "foreign.plist", definition("foreign", {"Monday"}, {"10:00"}));
    ASSERT_EQ(::chown((userFolder_ + "/foreign.plist").c_str(), 1, 1), 0);
    // The target sits outside both scanned folders, so "linked" could get in through the link
    // alone.
    writeDefinition(root_ / "elsewhere", "target.plist",
                    definition("linked", {"Monday"}, {"10:00"}));
    fs::create_symlink(root_ / "elsewhere/target.plist", userFolder_ + "/linked.plist");
    // Opening a FIFO for reading normally blocks until a writer appears, so the reload must turn
    // it down without waiting on it.
    ASSERT_EQ(::mkfifo((userFolder_ + "/fifo.plist").c_str(), 0644), 0);

    log::ScopedLogCapture capture;
    scheduler().reloadScheduledScans();
    std::vector<std::string> identifiers;
    for (const auto& [identifier, entry] : scheduler().scanEntries()) {
        identifiers.push_back(identifier);
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"mine", "rooted"}));
    std::size_t skippedLines = 0;
    for (const std::string& message : capture.messages()) {
        skippedLines += message.starts_with("Skipped scan definition ") ? 1 : 0;
    }
    // One line each for the foreign file, the link and the FIFO.
    EXPECT_EQ(skippedLines, 3u);
}

// A reload (as a clock set or a wake makes one) seconds before a scan is due keeps it due then,
// and so does the same scan scheduled again; a time first given seconds ahead still waits a week.
TEST_F(TollmarkTest, AScanDueInSecondsKeepsItsDateThroughAReload) {
    // Ten seconds ahead is beyond the five-second lead, so the scan is taken for today.
    writeDefinition(systemFolder_, "due.plist", definition("due", {"Monday"}, {"09:00:10"}));
    scheduler().reloadScheduledScans();
    EXPECT_EQ(scheduler().nextScheduledScanDate(), localDate(2026, 12, 14, 9, 0, 10));

    // Three seconds before "due" fires, counting from 09:00:12 would push it to the 21st; its
    // waiting date is what keeps it on the 14th. "new" has no such date and does move a week on.
    advanceTo(localDate(2026, 12, 14, 9, 0, 7));
    writeDefinition(systemFolder_, "new.plist", definition("new", {"Monday"}, {"09:00:09"}));
    scheduler().reloadScheduledScans();
    // The same scan given by call, outside a reload, must find its date among the current entries.
    scheduler().scheduleScanWithName("Scan due", "due", 0, {"Monday"}, {"09:00:10"});
    ASSERT_EQ(scheduler().scanEntries().size(), 2u);
    EXPECT_EQ(scheduler().scanEntries().at("due").scheduledTasks_.at(0).fireDate_,
              localDate(2026, 12, 14, 9, 0, 10));
    EXPECT_EQ(scheduler().scanEntries().at("new").scheduledTasks_.at(0).fireDate_,
              localDate(2026, 12, 21, 9, 0, 9));

    advanceTo(localDate(2026, 12, 14, 9, 0, 10));
    // A single launch shows that the two reschedulings left one task for "due" and that "new" did
    // not fire at 09:00:09.
    ASSERT_EQ(launcher_->launches.size(), 1u);
    EXPECT_EQ(launcher_->launches[0].arguments, (std::vector<std::string>{"due", "0"}));
}

// A scan scheduled by call lives in memory alone. With no definition in either folder the reload
// removes it, and its timer must not fire afterwards.
TEST_F(TollmarkTest, ReloadDropsWhatTheFilesNoLongerSay) {
    scheduler().scheduleScanWithName("Gone", "gone", 0, {"Monday"}, {"10:00"});
    scheduler().reloadScheduledScans();
    EXPECT_TRUE(scheduler().scanEntries().empty());
    advanceTo(localDate(2026, 12, 14, 11, 0));
    EXPECT_TRUE(launcher_->launches.empty());
}

} // namespace
} // namespace tavrel::scheduler
