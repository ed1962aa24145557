/*
 * Checks that runGuiProgram runs a probe under the chosen user's uid while the daemons are up, for
 * an admin, a plain user and root in turn. The probe is handed the expected uid, admin membership
 * and scans, and its exit status and printed uid decide the case.
 */
#include "app/testsupport/desktop_daemons.h"
#include "outside/scankit/scan.h"

namespace tavrel::app::testing {
namespace {

class DesktopDaemonsFixtureTest : public DesktopDaemonsTest {};

TEST_F(DesktopDaemonsFixtureTest, GuiProgramRunsAsTheChosenUserBesideTheDaemons) {
    startDaemons();
    struct Case {
        DesktopUser user;
        bool inAdminGroup;
    };
    for (const Case& each : {Case{DesktopUser::Admin, true}, Case{DesktopUser::Plain, false},
                             Case{DesktopUser::Root, false}}) {
        SCOPED_TRACE(uidOf(each.user));
        std::string scans;
        // Root gets no scan, so its PROBE_SCANS is empty.
        if (each.user != DesktopUser::Root) {
            auto scan = scankit::QDMScan::scan();
            scan->setGroup(4);
            scan->setOwnerUID(uidOf(each.user));
            ASSERT_TRUE(scan->saveScan());
            const std::string file =
                userScanFolder(uidOf(each.user)) + "/" + scan->identifier() + ".plist";
            // The uid doubles as the group id; giving a file to another user needs root.
            ASSERT_EQ(::chown(file.c_str(), uidOf(each.user), uidOf(each.user)), 0);
            scans = scan->identifier() + " ";
        }
        const auto status =
            runGuiProgram(each.user, TAVREL_GUI_PROBE, {},
                          {"PROBE_UID=" + std::to_string(uidOf(each.user)),
                           std::string("PROBE_ADMIN=") + (each.inAdminGroup ? "1" : "0"),
                           "PROBE_SCANS=" + scans});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << guiOutput();
        // The closing space makes the whole number match: "uid 50 " is not found in "uid 501 ".
        EXPECT_NE(guiOutput().find("probe uid " + std::to_string(uidOf(each.user)) + " "),
                  std::string::npos)
            << guiOutput();
    }
}

} // namespace
} // namespace tavrel::app::testing
