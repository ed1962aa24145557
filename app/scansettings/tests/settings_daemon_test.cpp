// The pop-over's schedule reaching the real scheduler: an administrator schedules a scan in the
// pop-over (settings_gui_program.cpp) and TavrelAntiVirus's scheduler lists it to `Tollmark -l`.
#include "desktop/testsupport/desktop_daemons.h"

#include <cstdio>

namespace tavrel::app::testing {
namespace {

// Follows a schedule through separate processes. The test saves an unscheduled scan for the
// administrator, runs the GUI program as that user to schedule it, and then asks the scheduler's
// command line tool what it knows. The daemons must be up first, and the scan must be on disk
// before the GUI program starts, because that program loads it by its identifier.
class SettingsDaemonTest : public DesktopDaemonsTest {};

// Standard error is merged into the result, so a failing tool's message shows up in the assertion
// text. If the pipe cannot be opened the result is empty.
std::string tollmarkListing() {
    std::string output;
    FILE* pipe = ::popen((std::string(TAVREL_TOLLMARK) + " -l 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    return output;
}

TEST_F(SettingsDaemonTest, ClosingThePopoverSchedulesTheScanWithTheScheduler) {
    startDaemons();
    auto scan = scanclient::ClientScan::create();
    scan->setIdentifier("USER-SCHEDULED");
    scan->setName("Early scan");
    scan->setGroup(4);
    scan->setOwnerUID(kAdminUserId);
    scan->scope().insertObjectInScanItemsAtIndex(
        scankit::QDMScanItem::scanItemWithPathEnabled(scanFolder_, true), 0);
    std::string error;
    ASSERT_TRUE(scan->saveScan(&error)) << error;
    const std::string file = userScanFolder(kAdminUserId) + "/USER-SCHEDULED.plist";
    // The file is handed to the administrator, as whom the GUI program runs and rewrites it.
    ASSERT_EQ(::chown(file.c_str(), kAdminUserId, kAdminUserId), 0);
    EXPECT_EQ(tollmarkListing().find("USER-SCHEDULED"), std::string::npos);

    const auto status =
        runGuiProgram(DesktopUser::Admin, TAVREL_SETTINGS_GUI_PROGRAM,
                      {"--gtest_filter=SettingsGuiProgram.SchedulesAScanFromThePopover"},
                      {"SCAN_ID=USER-SCHEDULED"});
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    const std::string listing = tollmarkListing();
    EXPECT_NE(listing.find("USER-SCHEDULED"), std::string::npos) << listing;
    // Day button 1 is Monday, and 04:30 is the time the GUI program sets.
    EXPECT_NE(listing.find("| Monday    | 04:30:00 | Early scan"), std::string::npos) << listing;
    const auto stored = scankit::QDMScan::scanWithIdentifierForUID("USER-SCHEDULED", kAdminUserId);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->schedule().hasSchedule()) << "the pop-over saved the scan";
}

} // namespace
} // namespace tavrel::app::testing
