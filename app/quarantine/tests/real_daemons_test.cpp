// The Quarantine Manager against the real daemons under a temporary root: a Kinbolt scan lists
// the standard test file (readable by root only); the window, run as an administrators' group
// user or as the plain user, cleans it up, shows it masked, or ends a clean-up whose daemon died.
#include "clients/scanserver/client_scan.h"
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/orvex/dataset/standard_test_file.h"

#include <filesystem>
#include <fstream>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;

class QuarantineRealDaemonsTest : public DesktopDaemonsTest {
  protected:
    void SetUp() override {
        DesktopDaemonsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        writeVirusData({orvex::dataset::standardTestFileSignature() + ";disinfect=truncate"});
        if (HasFatalFailure()) {
            return;
        }
        const std::string folder = root_.path() + "/private";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        testFile_ = folder + "/standard.com";
        std::ofstream(testFile_, std::ios::binary) << orvex::dataset::standardTestFile();
        ::chmod(testFile_.c_str(), 0600);
        startDaemons();
        if (HasFatalFailure()) {
            return;
        }
        scanWithKinbolt(folder);
    }
    // The test file back in place and listed again (a clean-up truncates it).
    void listTheTestFileAgain() {
        std::ofstream(testFile_, std::ios::binary | std::ios::trunc)
            << orvex::dataset::standardTestFile();
        scanWithKinbolt(std::filesystem::path(testFile_).parent_path().string());
    }

    void scanWithKinbolt(const std::string& folder) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier("QM-LISTED");
        scan->setName("Quarantine test");
        scan->setGroup(2);
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(folder, true), 0);
        std::string error;
        ASSERT_TRUE(scan->saveScan(&error)) << error;
        process::LaunchOptions options;
        options.path = scanserver::testing::kBundleFolder + "/Kinbolt";
        options.arguments = {"Kinbolt", "QM-LISTED", "0"};
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        auto kinbolt = process::launch(options);
        ASSERT_TRUE(kinbolt);
        std::optional<process::ExitStatus> status;
        ASSERT_TRUE(waitFor([&] { return (status = kinbolt.pollExit()).has_value(); }, 120s));
        // Kinbolt's status for a scan that found threats.
        ASSERT_TRUE(status->exitedWith(1)) << daemonLog();
    }

    std::optional<process::ExitStatus> runWindow(DesktopUser user, const char* test) {
        return runGuiProgram(user, TAVREL_QUARANTINE_GUI,
                             {std::string("--gtest_filter=RealDaemonsGui.") + test});
    }

    std::string testFile_;
};

TEST_F(QuarantineRealDaemonsTest, AnAdministratorUnlocksAndCleansUp) {
    const auto status = runWindow(DesktopUser::Admin, "AdminUnlocksAndCleansUp");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("admin cleaned up"), std::string::npos) << guiOutput();
    EXPECT_EQ(std::filesystem::file_size(testFile_), 0u) << "disinfected by truncation";
}

TEST_F(QuarantineRealDaemonsTest, APlainUserStaysLockedAndSeesTheThreatMasked) {
    const auto status = runWindow(DesktopUser::Plain, "PlainUserStaysLockedAndSeesTheThreatMasked");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("plain user locked"), std::string::npos) << guiOutput();
    EXPECT_EQ(std::filesystem::file_size(testFile_), orvex::dataset::standardTestFile().size());
}

TEST_F(QuarantineRealDaemonsTest, ACleanupEndsWithTheErrorWhenTheDaemonDies) {
    process::ChildProcess& gui =
        launchGuiProgram(DesktopUser::Admin, TAVREL_QUARANTINE_GUI,
                         {"--gtest_filter=RealDaemonsGui.ACleanupEndsWhenTheDaemonDies"});
    ASSERT_TRUE(gui);
    ASSERT_TRUE(waitFor([&] { return guiOutput().find("READY") != std::string::npos; }, 120s))
        << guiOutput();
    // Stopped, the daemon cannot answer the clean-up before it is killed.
    daemon_.signal(SIGSTOP);
    std::ofstream(root_.path() + "/gui/daemon-stopped") << "";
    ASSERT_TRUE(waitFor([&] { return guiOutput().find("CLEANING") != std::string::npos; }, 60s))
        << guiOutput();
    daemon_.signal(SIGKILL);
    ASSERT_TRUE(daemon_.waitForExit(30s));
    daemon_ = process::ChildProcess();
    std::optional<process::ExitStatus> status;
    ASSERT_TRUE(waitFor([&] { return (status = gui.pollExit()).has_value(); }, 120s));
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput();
    EXPECT_NE(guiOutput().find("cleanup ended with the error alert"), std::string::npos)
        << guiOutput();
    EXPECT_EQ(std::filesystem::file_size(testFile_), orvex::dataset::standardTestFile().size());
}

// The GUI thread never waits on the scan server's quarantine socket: a person's actions in the
// Quarantine Manager take the window's longest wait less than 2 s longer with the server stopped
// than with it answering (stall_bound.h), and none makes a blocking call the design does not
// bound (the stall watch turns on the serving-thread check).
TEST_F(QuarantineRealDaemonsTest, TheWindowKeepsTurningWhileTheScanServerIsStopped) {
    const auto longestWait = [&](bool stopServer) {
        std::filesystem::remove(root_.path() + "/gui/go");
        const std::size_t earlier = guiOutput().size();
        process::ChildProcess& gui =
            launchGuiProgram(DesktopUser::Admin, TAVREL_QUARANTINE_GUI,
                             {"--gtest_filter=RealDaemonsGui.ActionsKeepTheLoopTurning"});
        EXPECT_TRUE(
            waitFor([&] { return guiOutput().find("READY", earlier) != std::string::npos; }, 120s))
            << guiOutput();
        if (stopServer) {
            daemon_.signal(SIGSTOP);
        }
        std::ofstream(root_.path() + "/gui/go") << "";
        std::optional<process::ExitStatus> status;
        EXPECT_TRUE(waitFor([&] { return (status = gui.pollExit()).has_value(); }, 120s));
        daemon_.signal(SIGCONT);
        const std::string output = guiOutput().substr(earlier);
        EXPECT_TRUE(status && status->exitedWith(0)) << output;
        std::cout << (stopServer ? "with the scan server stopped:\n" : "with it answering:\n")
                  << output << std::endl;
        return longestWaitIn(output);
    };
    const int answering = longestWait(false);
    listTheTestFileAgain();
    const int stopped = longestWait(true);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
}

} // namespace
} // namespace tavrel::app::testing
