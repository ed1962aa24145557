// The scan model and panels as the desktop application runs them: the real TavrelAntiVirus under
// a temporary root, the program (scans_gui_program.cpp) as an administrator or the plain user.
#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/tollmark_protocol.h"
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/scankit/scan_definitions.h"
#include "platform/paths/paths.h"
#include "platform/security/rights_database.h"

namespace tavrel::app::testing {
namespace {

class ScansDaemonTest : public DesktopDaemonsTest {
  protected:
    // A definition of `group` 2 (the system folder) or 4 (owned by `owner`, in their folder).
    void define(const std::string& identifier, std::uint32_t group, uid_t owner,
                const std::string& folder) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName(identifier);
        scan->setGroup(group);
        scan->setOwnerUID(owner);
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(folder, true), 0);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
        if (group == 4) {
            const std::string file = userScanFolder(owner) + "/" + identifier + ".plist";
            ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
        }
    }
    std::optional<process::ExitStatus> runProgram(DesktopUser user, const std::string& test,
                                                  std::vector<std::string> environment) {
        // The server defines the system-scan rights as it starts, maybe after its socket answers.
        EXPECT_TRUE(waitFor([] {
            return security::getRight(scanclient::kKVQAuthorizationStopSystemScan) ==
                       security::RightsStatus::Success &&
                   security::getRight(scanclient::kKVQAuthorizationDeleteSystemScan) ==
                       security::RightsStatus::Success;
        }));
        return runGuiProgram(user, TAVREL_SCANS_GUI_PROGRAM,
                             {"--gtest_filter=ScansGuiProgram." + test}, std::move(environment));
    }
};

// The GUI thread never waits on the scan server: with it stopped (it also serves the scheduler),
// a person's actions take the event loop's longest wait less than 2 s past what the same actions
// take with it answering (stall_bound.h: a call that waited out its time-out would take 10 s and
// more), no call waits unbounded on the GUI thread (the stall watch turns on the serving-thread
// check), and the model tells the windows that the scheduler's answers are missing.
TEST_F(ScansDaemonTest, TheWindowKeepsTurningWhileTheScanServerIsStopped) {
    startDaemons();
    // The server vends the scheduler after its scan socket answers.
    const std::string scheduler =
        paths::resolve(paths::kRootDistantObjectDir) + "/" + scheduler::kKVQTollmarkServiceName;
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(scheduler); })) << daemonLog();
    const std::string probe = "ScansGuiProgram.ActionsKeepTheLoopTurningWhileTheServerIsStopped";
    // The actions end by deleting the scan: each replay has its own.
    define("USER-SCAN", 4, kAdminUserId, scanFolder_);
    const int answering = probeLongestWait(TAVREL_SCANS_GUI_PROGRAM, probe,
                                           "with the scan server answering", {"SCAN_ID=USER-SCAN"});
    define("USER-SCAN-2", 4, kAdminUserId, scanFolder_);
    ASSERT_TRUE(daemon_.signal(SIGSTOP));
    const std::size_t earlier = guiOutput().size();
    const int stopped = probeLongestWait(TAVREL_SCANS_GUI_PROGRAM, probe,
                                         "with the scan server stopped", {"SCAN_ID=USER-SCAN-2"});
    daemon_.signal(SIGCONT);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
    EXPECT_NE(guiOutput().find("the model says the scheduler has not answered: yes", earlier),
              std::string::npos)
        << guiOutput().substr(earlier);
}

TEST_F(ScansDaemonTest, AnAdministratorLoadsScansAndRunsAUserScanToItsThreat) {
    startDaemons();
    define("SYSTEM-IDLE", 2, 0, scanFolder_);
    define("USER-SCAN", 4, kAdminUserId, scanFolder_);
    const auto status = runProgram(DesktopUser::Admin, "LoadsScansAndRunsAUserScanFromItsPanel",
                                   {"SCAN_ID=USER-SCAN", "SYSTEM_ID=SYSTEM-IDLE"});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("scan stopped with 1 threat"), std::string::npos) << guiOutput();
}

TEST_F(ScansDaemonTest, APanelShowsThatTheVirusDataStoppedItsRun) {
    startDaemons();
    // A data file changed after its set was built: its checksum no longer matches.
    std::ofstream(root_.path() + "/Library/Tavrel Anti-Virus/JDF/main.jdf", std::ios::app) << "#\n";
    define("USER-SCAN", 4, kAdminUserId, scanFolder_);
    const auto status =
        runProgram(DesktopUser::Admin, "ShowsThatTheVirusDataStoppedARun", {"SCAN_ID=USER-SCAN"});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("panel says: Scan stopped: The virus data is corrupt or missing."),
              std::string::npos)
        << guiOutput();
}

TEST_F(ScansDaemonTest, AnAdministratorStopsARunningSystemScanAndThePlainUserIsRefused) {
    startDaemons();
    const std::string longFolder = longScanFolder();
    define("SYSTEM-RUN", 2, 0, longFolder);
    scanserver::testing::Client& starter = connect();
    struct Case {
        DesktopUser user;
        const char* expect;
    };
    std::size_t stops = 0;
    for (const Case& test :
         {Case{DesktopUser::Plain, "running"}, Case{DesktopUser::Admin, "stopped"}}) {
        SCOPED_TRACE(test.expect);
        const std::size_t from = starter.messages.size();
        starter.send(startMessage("SYSTEM-RUN", {longFolder}, 0, 2));
        ASSERT_TRUE(waitFor([&] {
            for (std::size_t index = from; index < starter.messages.size(); ++index) {
                if (scanserver::testing::textOf(starter.messages[index], "MessageType") ==
                    "ScanProgress") {
                    return true;
                }
            }
            return false;
        })) << daemonLog();
        const auto status =
            runProgram(test.user, "StopsARunningSystemScanFromItsPanel",
                       {"SCAN_ID=SYSTEM-RUN", std::string("EXPECT=") + test.expect});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << guiOutput();
        if (std::string(test.expect) == "running") {
            // The scan went on: the one stop is root's, now.
            starter.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SYSTEM-RUN"}});
        }
        ++stops;
        ASSERT_TRUE(waitFor([&] { return starter.of("ScanStopped").size() >= stops; }));
        EXPECT_EQ(starter.of("ScanStopped").size(), stops);
    }
    EXPECT_NE(guiOutput().find("stop refused"), std::string::npos) << guiOutput();
    EXPECT_NE(guiOutput().find("system scan stopped"), std::string::npos) << guiOutput();
}

TEST_F(ScansDaemonTest, AnAdministratorDeletesAnIdleSystemScan) {
    startDaemons();
    define("SYSTEM-IDLE", 2, 0, scanFolder_);
    const std::string file = scankit::systemScanFolder() + "/SYSTEM-IDLE.plist";
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto status =
        runProgram(DesktopUser::Admin, "DeletesAnIdleSystemScan", {"SCAN_ID=SYSTEM-IDLE"});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
} // namespace tavrel::app::testing
