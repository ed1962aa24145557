/*
 * Checks that going to sleep books a machine wake-up one minute before the next scan, and that
 * waking, a clock set or a time-zone change reloads the schedule. A real KVQTollmark runs on a
 * manual clock, with a fake power manager that takes the notices and holds the booked events. Its
 * folder callback returns no folders and counts its calls; a reload asks for them once, so the
 * count is the number of reloads. Scans are therefore scheduled by call, and a reload drops them.
 */
#include "outside/scankit/tests/local_date.h"
#include "platform/log/capture.h"
#include "platform/power/fake_power_manager.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/scheduler/wake_ups.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel::scheduler {
namespace {

using scankit::localDate;

using namespace std::chrono_literals;

// Reports success without starting anything, since these tests look at wake-ups and not at
// launches.
class NoLauncher final : public ScanLauncher {
  public:
    bool launch(const std::string&, const std::vector<std::string>&, uid_t, std::string*) override {
        return true;
    }
};

class WakeUpsTest : public ::testing::Test {
  protected:
    // zone_ is already initialised when this body runs, so tzset reads the Berlin setting.
    WakeUpsTest() { ::tzset(); }
    ~WakeUpsTest() override {
        // Torn down against the order of building: wakeUps_ was given the scheduler by reference,
        // so it has to go first.
        wakeUps_.reset();
        scheduler_.reset();
        zone_.reset();
        ::tzset();
    }

    void SetUp() override {
        KVQTollmark::Environment environment;
        environment.clock = clock_;
        environment.launcher = std::make_shared<NoLauncher>();
        // Swallows notifications, so the tests do not reach the distributed notification centre.
        environment.post = [](std::string_view, const pl::Dictionary&) {};
        environment.scanFolders = [this] {
            ++reloads_;
            return std::vector<ScanFolder>{};
        };
        scheduler_ = std::make_unique<KVQTollmark>(loop_, std::move(environment));
        // The time-zone test puts its localtime link in this directory, which has to exist by
        // then.
        std::filesystem::create_directories(root_.path() + "/etc");
        wakeUps_ = std::make_unique<ScheduledScanWakeUps>(*scheduler_, power_, "com.tavrel.test");
        wakeUps_->observe(loop_, clock_);
    }

    // First among the members, so that the clock's local start time below is worked out in
    // Berlin's zone.
    std::optional<testing::ScopedEnv> zone_{std::in_place, "TZ", "Europe/Berlin"};
    testing::ScopedRoot root_;
    RunLoop loop_;
    std::shared_ptr<ManualWallClock> clock_ =
        std::make_shared<ManualWallClock>(localDate(2026, 12, 14, 22, 0));
    power::FakePowerManager power_;
    int reloads_ = 0;
    std::unique_ptr<KVQTollmark> scheduler_;
    std::unique_ptr<ScheduledScanWakeUps> wakeUps_;
};

// The scan is due at 03:00 on Tuesday in Berlin. The wake-up is booked for 02:59, which the log
// line gives in UTC as 01:59.
TEST_F(WakeUpsTest, SleepBeforeAThreeOClockScanWakesAtTwoFiftyNine) {
    log::ScopedLogCapture capture;
    scheduler_->scheduleScanWithName("Night", "night", 0, {"Tuesday"}, {"03:00"});
    power_.sendNotice(power::PowerNotice::WillSleep);
    const auto events = power_.scheduledPowerEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].date, localDate(2026, 12, 15, 2, 59));
    EXPECT_EQ(events[0].type, "wakepoweron");
    EXPECT_EQ(events[0].owner, "com.tavrel.test");
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "scheduled wake up event at 2026-12-15 01:59:00 +0000"),
              messages.end());

    // Waking cancels it and reloads the schedule.
    power_.sendNotice(power::PowerNotice::DidWake);
    EXPECT_TRUE(power_.scheduledPowerEvents().empty());
    EXPECT_FALSE(wakeUps_->wakeUpDate());
    // Scheduling by call does not ask for the folders, so the one count comes from waking.
    EXPECT_EQ(reloads_, 1);
}

// With no fire date there is nothing to book, and cancelling then answers false.
TEST_F(WakeUpsTest, NoScanNoWake) {
    power_.sendNotice(power::PowerNotice::WillSleep);
    EXPECT_TRUE(power_.scheduledPowerEvents().empty());
    EXPECT_FALSE(wakeUps_->wakeUpDate());
    EXPECT_FALSE(wakeUps_->unscheduleWakeUpEvent());
}

TEST_F(WakeUpsTest, ARefusedWakeIsLoggedAndForgotten) {
    log::ScopedLogCapture capture;
    scheduler_->scheduleScanWithName("Night", "night", 0, {"Tuesday"}, {"03:00"});
    // Set after scheduling the scan, so there is a date to book and the refusal comes from the
    // power manager.
    power_.failWith(power::kPowerErrorIO);
    EXPECT_FALSE(wakeUps_->scheduleWakeUpEvent());
    // A refused booking must leave no date behind, or the object would claim a wake-up that the
    // machine does not hold.
    EXPECT_FALSE(wakeUps_->wakeUpDate());
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Error occurred scheduling wake up event at 2026-12-15 01:59:00 +0000 - "
                        "error:3"),
              messages.end());
}

TEST_F(WakeUpsTest, ClockAndTimeZoneChangesReload) {
    // Setting the clock counts as a change, whereas advancing it further down does not.
    clock_->set(localDate(2026, 12, 14, 23, 0));
    loop_.runFor(0s);
    EXPECT_EQ(reloads_, 1);
    clock_->advance(1h); // time passing is no change
    loop_.runFor(0s);
    EXPECT_EQ(reloads_, 1);

    // Replaced the way time-zone tools do it: a new link renamed over the old one.
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin",
                                    root_.path() + "/etc/localtime.new");
    std::filesystem::rename(root_.path() + "/etc/localtime.new", root_.path() + "/etc/localtime");
    // The second reload is awaited for up to 30 seconds, because news of the replaced link need
    // not have arrived when rename returns.
    EXPECT_TRUE(loop_.runUntil([&] { return reloads_ == 2; }, 30s));
}

} // namespace
} // namespace tavrel::scheduler
