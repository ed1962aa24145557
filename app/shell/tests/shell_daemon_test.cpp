// The shell's Finder-item scans against the real TavrelAntiVirus and TavrelConfigD under a
// temporary root: shell_gui_program.cpp runs as root (its forced quit is root's).
#include "desktop/testsupport/desktop_daemons.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/scankit/scan_keys.h"

namespace tavrel::app::testing {
namespace {

// Prepares signatures, files and daemons, then lets run() start the GUI program once per test,
// with a filter choosing the matching ShellGuiProgram test. The folders reach it as environment
// variables; its exit status and printed text come back as the result.
class ShellDaemonTest : public DesktopDaemonsTest {
  protected:
    void SetUp() override {
        DesktopDaemonsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Written before startDaemons(), so the signatures are in place when the daemons start.
        // The pattern is the marker's bytes in hexadecimal.
        writeVirusData({"threat|Trojan.Plain|pattern:" +
                            orvex::dataset::hex(scanserver::testing::kTrojanMarker) + "|",
                        orvex::dataset::standardTestFileSignature()});
        if (HasFatalFailure()) {
            return;
        }
        threatFolder_ = root_.path() + "/threat";
        std::filesystem::create_directories(threatFolder_);
        ::chmod(threatFolder_.c_str(), 0755);
        std::ofstream(threatFolder_ + "/standard.com", std::ios::binary)
            << orvex::dataset::standardTestFile();
        // The three-file GUI test requires exactly three files in this folder, and this is one of
        // them.
        std::ofstream(scanFolder_ + "/notes.txt") << "plain";
        startDaemons();
    }
    void run(const std::string& test, const std::string& expected) {
        const auto status = runGuiProgram(
            DesktopUser::Root, TAVREL_SHELL_GUI_PROGRAM, {"--gtest_filter=ShellGuiProgram." + test},
            {"SCAN_FOLDER=" + scanFolder_, "LONG_FOLDER=" + longScanFolder(),
             "THREAT_FOLDER=" + threatFolder_});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
        // The exit status alone is not enough: by default GoogleTest also ends with 0 when a
        // filter matches no test. The expected text is printed at the end of the GUI test, so
        // finding it shows that the test ran through. Changing either text means changing both
        // files.
        EXPECT_NE(guiOutput().find(expected), std::string::npos) << guiOutput();
    }

    std::string threatFolder_;
};

TEST_F(ShellDaemonTest, ThreeFilesMakeOneWindowAndTheDefaultExclusionsDoNotApply) {
    run("ThreeFilesMakeOneWindowThatFindsTheThreatDespiteDefaultExclusions",
        "finder-item scan found 1 threat");
}

TEST_F(ShellDaemonTest, ClosingARunningScanAsksAndStopCancelsItOnTheServer) {
    run("CountingStartsCalculatingAndClosingAsksToContinueOrStop", "stopped from the close prompt");
}

TEST_F(ShellDaemonTest, AThreatLeadsToTheQuarantineManagerListingIt) {
    run("AThreatShowsTheQuarantineManagerButtonWhichListsIt",
        "quarantine manager lists the threat");
}

TEST_F(ShellDaemonTest, ForcedQuitCancelsRunningFinderItemScans) {
    run("QuitPromptsForTwoRunningScansAndTheForcedQuitCancelsThem",
        "forced quit cancelled both scans");
}

} // namespace
} // namespace tavrel::app::testing
