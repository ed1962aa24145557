/*
 * Checks the machine's power manager against a real state file under a scoped root, and the fake
 * one in memory. The root has to exist before a manager is made, since the manager reads the state
 * file in its constructor.
 */
#include "platform/plist/atomic_file.h"
#include "platform/power/fake_power_manager.h"
#include "platform/power/power_manager.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrel::power {
namespace {

using namespace std::chrono_literals;

TEST(MachinePowerManagerTest, RecordsEventsInTheStateFileAndLogsThem) {
    const testing::ScopedRoot root;
    std::vector<std::string> lines;
    auto manager = machinePowerManager([&](std::string_view line) { lines.emplace_back(line); });
    // Whole seconds, because the cancel after the restart compares this date exactly with the one
    // read back from the file.
    const Date date =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;

    ASSERT_EQ(manager->schedulePowerEvent(date, "com.tavrel.kvq", kPowerEventWakePowerOn),
              kPowerSuccess);
    EXPECT_EQ(stateFile(), root.path() + "/var/run/com.tavrel/power-events.plist");
    const pl::DecodeResult file = pl::readFile(stateFile());
    ASSERT_TRUE(file);
    ASSERT_EQ(file.value->ifArray()->size(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("wakepoweron"), std::string::npos);

    // A new manager (the daemon restarted) still knows the event and can cancel it.
    manager = machinePowerManager();
    ASSERT_EQ(manager->scheduledPowerEvents().size(), 1u);
    EXPECT_EQ(manager->cancelPowerEvent(date, "com.tavrel.kvq", kPowerEventWakePowerOn),
              kPowerSuccess);
    // The first cancel removed the event, so the same call now finds nothing.
    EXPECT_EQ(manager->cancelPowerEvent(date, "com.tavrel.kvq", kPowerEventWakePowerOn),
              kPowerErrorNotFound);
    // The file stays behind with an empty array.
    EXPECT_TRUE(pl::readFile(stateFile()).value->ifArray()->empty());
}

TEST(MachinePowerManagerTest, RefusesPastDatesAndMissingNames) {
    const testing::ScopedRoot root;
    auto manager = machinePowerManager();
    const Date later = std::chrono::system_clock::now() + 1h;
    // One second in the past is enough for a refusal; the next call has a good date but no owner.
    // Neither attempt may leave an event behind.
    EXPECT_EQ(manager->schedulePowerEvent(std::chrono::system_clock::now() - 1s, "owner",
                                          kPowerEventWakePowerOn),
              kPowerErrorBadArgument);
    EXPECT_EQ(manager->schedulePowerEvent(later, "", kPowerEventWakePowerOn),
              kPowerErrorBadArgument);
    EXPECT_TRUE(manager->scheduledPowerEvents().empty());
}

TEST(FakePowerManagerTest, SendsNoticesToLiveObserversAndFailsOnRequest) {
    FakePowerManager manager;
    std::vector<PowerNotice> heard;
    auto registration = manager.addObserver([&](PowerNotice notice) { heard.push_back(notice); });
    manager.sendNotice(PowerNotice::WillSleep);
    // Dropping the registration ends the delivery, so DidWake below is not recorded.
    registration.reset();
    manager.sendNotice(PowerNotice::DidWake);
    EXPECT_EQ(heard, std::vector<PowerNotice>{PowerNotice::WillSleep});

    manager.failWith(kPowerErrorIO);
    // Date{} is the epoch, which the machine's manager would answer with kPowerErrorBadArgument;
    // here the status chosen by failWith() comes back.
    EXPECT_EQ(manager.schedulePowerEvent(Date{}, "owner", "wakepoweron"), kPowerErrorIO);
    EXPECT_TRUE(manager.scheduledPowerEvents().empty());
}

} // namespace
} // namespace tavrel::power
