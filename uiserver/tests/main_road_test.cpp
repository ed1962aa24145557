// The main road, for real: TavrelConfigD, TavrelAntiVirus and Vigimon with its extension host
// guarding a folder run as root under a temporary root; the two desktop programs, the application
// and TavrelUIServer, run as an administrators' group user on their own X server (xvfb-run) with
// a window manager (openbox) and a system tray (trayer), sharing one private session bus
// (dbus-run-session), driven by tavrel-road. The user scans a folder holding the test file, sees it
// found and listed in the Quarantine Manager, unlocks and cleans it up (it is disinfected);
// switches on-access scanning off and on, the tray look following; then opening an infected file is
// refused and the alert window shows the threat. Root only: fanotify and the users need it.
#include "desktop/testsupport/desktop_daemons.h"
#include "desktop/testsupport/screenshots.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/dataset/standard_test_file.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MainRoadTest : public DesktopDaemonsTest {};

// Runs its arguments once a window manager (openbox, as the demo's own display has) manages the
// display, so that the screen pictures show windows as a person's desktop does, with title bars.
constexpr const char* kUnderWindowManager =
    "openbox >/dev/null & tries=100; "
    "until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do "
    "tries=$((tries - 1)); "
    "if [ $tries -eq 0 ]; then echo 'openbox did not manage the display' >&2; exit 1; fi; "
    "sleep 0.1; done; exec \"$@\"";

TEST_F(MainRoadTest, ScanCleanUpOnAccessSwitchTrayLookAndAlert) {
    ASSERT_EQ(::geteuid(), 0u) << "the road needs root (fanotify, users)";
    const auto started = std::chrono::steady_clock::now();
    // Deleted: a file moved into root's folder would be one this user may not read, of which the
    // user is shown no alert.
    writeCommonSettings({{"NonDisinfectAction", "D"}});
    // The scanned test file can be disinfected (truncated), the on-access one cannot.
    writeVirusData({"threat|Trojan.Demo.Marker|pattern:" +
                        orvex::dataset::hex(scanserver::testing::kTrojanMarker) + "|",
                    orvex::dataset::standardTestFileSignature() + ";disinfect=truncate"});
    const std::string scanned = root_.path() + "/road-scan";
    fs::create_directories(scanned);
    ::chmod(scanned.c_str(), 0755);
    const std::string testFile = scanned + "/standard.com";
    std::ofstream(testFile, std::ios::binary) << orvex::dataset::standardTestFile();
    ::chmod(testFile.c_str(), 0644);
    startDaemons();
    startVigimon();
    if (HasFatalFailure()) {
        return;
    }
    const std::string infected = guardedFolder() + "/road.bin";
    std::ofstream(infected) << "head " << scanserver::testing::kTrojanMarker << " tail";
    ::chmod(infected.c_str(), 0644);
    const std::string pictures = root_.path() + "/gui/road";
    fs::create_directories(pictures);
    ::chmod(pictures.c_str(), 0777);

    tavrel::testing::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    const auto status = runGuiProgram(DesktopUser::Admin, "/usr/bin/xvfb-run",
                                      {"-a",
                                       "-s",
                                       "-screen 0 1280x900x24",
                                       "/usr/bin/dbus-run-session",
                                       "--",
                                       "/bin/sh",
                                       "-c",
                                       kUnderWindowManager,
                                       "tavrel-road",
                                       TAVREL_ROAD,
                                       "--application",
                                       TAVREL_APPLICATION,
                                       "--agent",
                                       TAVREL_AGENT,
                                       "--hook",
                                       TAVREL_UI_HOOK,
                                       "--scan",
                                       scanned,
                                       "--threat",
                                       "Test-File/Standard",
                                       "--infected",
                                       infected,
                                       "--pictures",
                                       pictures,
                                       "--tray"},
                                      kPictureLocale);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog() << vigimonLog();
    const std::string output = guiOutput();
    for (const char* line :
         {"scan started: \"road-scan\"", "scan done: One threat found",
          "quarantine manager lists: Test-File/Standard", "cleaned up, listed threats: 0",
          "tray on: ", "preferences off, tray: ", "preferences on, tray: ", "open refused: EPERM",
          "alert: Threat detected by Tavrel / ", "Trojan.Demo.Marker"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_NE(output.find("tray: alert"), std::string::npos) << output;
    EXPECT_EQ(fs::file_size(testFile), 0u) << "disinfected by truncation";
    EXPECT_FALSE(fs::exists(infected));
    // Reported, not asserted: on a loaded machine the road takes longer without being wrong.
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t resident = output.find("resident at the end:");
    std::cout << "road wall time " << seconds << " s; "
              << (resident == std::string::npos
                      ? std::string("(no figure)")
                      : output.substr(resident, output.find('\n', resident) - resident))
              << std::endl;

    expectAndKeepPictures(pictures,
                          {"1-scan.png", "2-quarantine-manager.png", "3-cleaned-up.png",
                           "4-preferences-off.png", "4-tray-off.png", "5-preferences-on.png",
                           "5-tray-on.png", "6-alert.png", "6-screen.png"},
                          TAVREL_ROAD_SCREENSHOTS);
}

} // namespace
} // namespace tavrel::app::testing
