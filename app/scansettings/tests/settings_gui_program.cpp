// The pop-over as the desktop application runs it, against the real scan server and its
// scheduler; run by settings_daemon_test.cpp as a chosen user, one test at a time.
#include "app/scans/scan_manager.h"
#include "app/scansettings/scan_settings_window_controller.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>

namespace tavrel::app {
namespace {

TEST(SettingsGuiProgram, SchedulesAScanFromThePopover) {
    RunLoop loop;
    KVQScanManager& manager = KVQScanManager::sharedManager();
    const char* identifier = std::getenv("SCAN_ID");
    const ScanPtr scan = manager.scanForIdentifier(identifier != nullptr ? identifier : "");
    ASSERT_TRUE(scan) << "the user's scan loads from its folder";
    // The administrator test is the system's: the fixture's administrators' group.
    KVQScanSettingsWindowController controller(scan, manager.scanNames(), nullptr, manager);
    QDMScheduleController& schedule = controller.scheduleController();
    ASSERT_TRUE(schedule.isAdminUser());
    controller.selectTabWithIdentifier(QString::fromLatin1(kScheduleTabIdentifier));
    schedule.enabledSwitch()->click();
    schedule.dayButton(1)->click();
    schedule.addTimeButton()->click();
    ASSERT_EQ(schedule.selectedTimeRow(), 0);
    schedule.scheduledTimes().setTimeAt(0, *scankit::GJXTime::timeWithString("04:30"));
    EXPECT_TRUE(controller.invalidSettingTextField()->text().isEmpty());
    controller.doneButton()->click();
    std::cout << "pop-over closed" << std::endl;
}

} // namespace
} // namespace tavrel::app
