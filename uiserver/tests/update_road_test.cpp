// The update road from the desktop, for real: TavrelConfigD, TavrelAntiVirus, Vigimon with its
// extension host and TavrelAutoUpdate run as root under a temporary root, the update server on
// loopback with a repository signed at test time; the tray agent, TavrelUIServer, runs as an
// administrators' group user on its own X server (xvfb-run) and private session bus
// (dbus-run-session), driven by tavrel-road. Update Now from the status menu opens the update
// monitor, which follows the run to "updated"; the icon's animation stops and its look returns;
// the new data set is installed and Vigimon refuses what only the new data finds. Root only:
// fanotify and the users need it.
#include "desktop/testsupport/desktop_update.h"
#include "desktop/testsupport/screenshots.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateRoadTest : public DesktopUpdateTest {};

int openError(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

TEST_F(UpdateRoadTest, UpdateNowFromTheTrayShowsTheRunAndInstallsTheNewData) {
    ASSERT_EQ(::geteuid(), 0u) << "the road needs root (fanotify, users)";
    const auto started = std::chrono::steady_clock::now();
    startDaemons();
    startVigimon();
    startAutoUpdate();
    if (HasFatalFailure()) {
        return;
    }
    // The manifest comes in over about ten seconds, so that the monitor, the icon and the status
    // line are all seen mid-download: on a busy machine the picture and the readings before the
    // status line's took over a second.
    updateserver::PathScript slowly;
    slowly.bytesPerSecond = std::max<std::size_t>(
        static_cast<std::size_t>(fs::file_size(servedFolder() + manifestTarget())) / 10, 1);
    server_->script(manifestTarget(), slowly);
    const std::string pictures = root_.path() + "/gui/road";
    fs::create_directories(pictures);
    ::chmod(pictures.c_str(), 0777);
    EXPECT_NE(dataVersionInForce(), kNewDataVersion);

    // Heard here as the agent's own observer hears it: who asked for the monitor.
    notify::DistributedNotificationCenter center(loop_);
    std::vector<uid_t> monitorRequesters;
    auto observer = center.addObserver("com.tavrel.ui.auwindow.show", {},
                                       [&](const notify::DistributedNotification& posted) {
                                           monitorRequesters.push_back(posted.senderUid);
                                       });
    ASSERT_TRUE(observer);

    tavrel::testing::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    const auto status = runGuiProgram(
        DesktopUser::Admin, "/usr/bin/xvfb-run",
        {"-a", "-s", "-screen 0 1024x768x24", "/usr/bin/dbus-run-session", "--", TAVREL_ROAD,
         "update", "--agent", TAVREL_AGENT, "--hook", TAVREL_UI_HOOK, "--pictures", pictures},
        kPictureLocale);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog() << vigimonLog();
    const std::string output = guiOutput();
    for (const char* line :
         {"tray before: application", "update now chosen", "monitor opened: ",
          "monitor item: Hide AutoUpdate Window", "monitor mid-run: Downloading",
          "tray during: updating", ", status line: Updating\u2026\n", "monitor state: 1\n",
          "monitor at the end: Tavrel Anti-Virus has been updated / Last updated: ",
          "progress bar at the end: hidden", "tray after: application, status line: Up To Date\n",
          ", after the run: 0, tray at the end: application\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(output.find("Tavrel AutoUpdate Error"), std::string::npos) << output;

    EXPECT_TRUE(waitFor([&] { return !monitorRequesters.empty(); }, 10s));
    EXPECT_EQ(monitorRequesters, std::vector<uid_t>{kAdminUserId});
    // The run was the user's, asked on the world socket, and it ended updated.
    const pl::DecodeResult saved =
        pl::readFile(root_.path() + "/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist");
    ASSERT_TRUE(saved);
    const auto savedInteger = [&](std::string_view key) {
        const pl::Value* value = saved.value->find(key);
        return value != nullptr ? value->integerOr(-1) : -1;
    };
    EXPECT_EQ(savedInteger("LastTrigger"), autoupdate::kGWTriggerWorld);
    EXPECT_EQ(savedInteger("LastState"), autoupdate::kGWStateUpdated);

    // The new data set is in force, and the on-access engine uses it.
    EXPECT_EQ(dataVersionInForce(), kNewDataVersion);
    const std::string newlyFound = guardedFolder() + "/new.bin";
    std::ofstream(newlyFound) << kNewDataContent;
    ::chmod(newlyFound.c_str(), 0644);
    EXPECT_TRUE(waitFor([&] { return openError(newlyFound) == EPERM; }, 30s)) << vigimonLog();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "update road wall time " << seconds << " s" << std::endl;

    expectAndKeepPictures(pictures,
                          {"update-1-monitor-downloading.png", "update-2-monitor-updated.png",
                           "update-3-tray-looks.png"},
                          TAVREL_ROAD_SCREENSHOTS);
}

} // namespace
} // namespace tavrel::app::testing
