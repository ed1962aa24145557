/*
 * Exercises the daemon fixture end to end in two tests. The first starts the daemons once and runs
 * one probe program as three users in turn, handing it the expected uid, admin membership and scan
 * list through its environment, so that the child does the checking and the parent judges its exit
 * status and output. The second follows one marked file from a refused open to the posted alert
 * and the moved copy; it writes the settings before the daemons start and registers its observer
 * before vigimon starts.
 */
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/scankit/scan.h"
#include "platform/notify/distributed_center.h"

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;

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
        // Root gets no saved scan, so its expected list stays empty and the probe must find none.
        if (each.user != DesktopUser::Root) {
            auto scan = scankit::QDMScan::scan();
            scan->setGroup(4);
            scan->setOwnerUID(uidOf(each.user));
            ASSERT_TRUE(scan->saveScan());
            const std::string file =
                userScanFolder(uidOf(each.user)) + "/" + scan->identifier() + ".plist";
            ASSERT_EQ(::chown(file.c_str(), uidOf(each.user), uidOf(each.user)), 0);
            // The trailing space matches the probe, which appends one after each identifier and
            // compares whole strings.
            scans = scan->identifier() + " ";
        }
        const auto status =
            runGuiProgram(each.user, TAVREL_GUI_PROBE, {},
                          {"PROBE_UID=" + std::to_string(uidOf(each.user)),
                           std::string("PROBE_ADMIN=") + (each.inAdminGroup ? "1" : "0"),
                           "PROBE_SCANS=" + scans});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << guiOutput();
        // The space after the uid keeps it from matching a longer one: "probe uid 50 " is not
        // found in "probe uid 501 ".
        EXPECT_NE(guiOutput().find("probe uid " + std::to_string(uidOf(each.user)) + " "),
                  std::string::npos)
            << guiOutput();
    }
}

// Vigimon beside the others: an infected file in the guarded folder is refused on open, moved as
// the settings say, and the scan server posts the alert a tray agent would show.
TEST_F(DesktopDaemonsFixtureTest, VigimonDeniesAGuardedFileAndTheScanServerAlerts) {
    writeCommonSettings({{"NonDisinfectAction", "M"}, {"NonDisinfectFolder", "/Infected"}});
    startDaemons();
    notify::DistributedNotificationCenter center(loop_);
    std::vector<notify::DistributedNotification> alerts;
    const auto observation = center.addObserver(
        "com.tavrel.vigimon.alert", "",
        [&](const notify::DistributedNotification& alert) { alerts.push_back(alert); },
        {{std::vector<uid_t>{0}}});
    ASSERT_TRUE(observation);
    startVigimon();
    const std::string infected = guardedFolder() + "/infected.bin";
    std::ofstream(infected) << "head " << scanserver::testing::kTrojanMarker << " tail";
    int error = 0;
    // The open is repeated because vigimon may not guard the folder yet when the file is written.
    // Any error ends the wait, so the EPERM check below is what tells a denial from, say, a
    // missing file.
    ASSERT_TRUE(waitFor(
        [&] {
            const UniqueFd file(::open(infected.c_str(), O_RDONLY | O_CLOEXEC));
            error = file ? 0 : errno;
            return error != 0;
        },
        30s))
        << vigimonLog();
    EXPECT_EQ(error, EPERM);
    ASSERT_TRUE(waitFor([&] { return !alerts.empty(); }, 30s)) << daemonLog() << vigimonLog();
    EXPECT_EQ(alerts[0].object, "Trojan.Plain");
    EXPECT_TRUE(
        waitFor([&] { return std::filesystem::exists(root_.path() + "/Infected/infected.bin"); }));
}

} // namespace
} // namespace tavrel::app::testing
