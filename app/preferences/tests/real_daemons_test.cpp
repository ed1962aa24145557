// The preferences window beside the real daemons under a temporary root (TavrelConfigD,
// TavrelAntiVirus, and Vigimon where the test says so), run as root, as an administrators' group
// user or as the plain user.
#include "app/testsupport/desktop_daemons.h"
#include "onaccess/control/vg_request.h"
#include "scanserver/app/tests/vigimon_process.h"

#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PreferencesRealDaemonsTest : public DesktopDaemonsTest {
  protected:
    std::optional<process::ExitStatus> runWindow(DesktopUser user, const char* test) {
        return runGuiProgram(user, TAVREL_PREFERENCES_GUI,
                             {std::string("--gtest_filter=RealDaemonsGui.") + test});
    }
    std::string productLog() const { return paths::resolve(paths::kProductLog); }
    // The scan server's own log lines make the product log grow: a filled log is one with more
    // than the line written here.
    void fillProductLog() {
        fs::create_directories(fs::path(productLog()).parent_path());
        std::ofstream(productLog(), std::ios::app) << "an old record\n";
    }

    // Vigimon on its real extension host, as its own daemon tests run it.
    void startVigimon() {
        fs::copy(TAVREL_DEMO_DATA "/Library", root_.path() + "/Library",
                 fs::copy_options::recursive | fs::copy_options::skip_existing);
        for (const char* folder :
             {"/var/run", "/marked", "/Library/Tavrel Anti-Virus/Vigimon.app"}) {
            fs::create_directories(root_.path() + folder);
        }
        vigimonLog_ = UniqueFd(::open((root_.path() + "/vigimon.log").c_str(),
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        std::string error;
        vigimon_ =
            tavrel::testing::launchVigimon(root_.path(), TAVREL_VIGIMON, TAVREL_KVQ_HOST,
                                           root_.path() + "/marked", vigimonLog_.get(), &error);
        ASSERT_TRUE(vigimon_) << error;
        ASSERT_TRUE(waitFor([&] { return vigimonState() == 0u; }, 60s)) << "Vigimon scanning";
    }
    void TearDown() override {
        tavrel::testing::stopVigimon(vigimon_, root_.path());
        DesktopDaemonsTest::TearDown();
    }
    // The state the world socket answers now, or nothing.
    std::optional<std::uint32_t> vigimonState() const {
        const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = paths::resolve(paths::kOnAccessSocket);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return std::nullopt;
        }
        const onaccess::VigimonRequest request{5, 3, 0};
        std::uint32_t state = 0;
        if (::send(socket.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            ::recv(socket.get(), &state, sizeof state, MSG_WAITALL) != sizeof state) {
            return std::nullopt;
        }
        return state;
    }

    process::ChildProcess vigimon_;
    UniqueFd vigimonLog_;
};

TEST_F(PreferencesRealDaemonsTest, AnAdministratorClearsTheProductLog) {
    startDaemons();
    fillProductLog();
    ASSERT_GT(fs::file_size(productLog()), 0u);
    const auto status = runWindow(DesktopUser::Admin, "AdminClearsTheLog");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("admin cleared the log"), std::string::npos) << guiOutput();
    EXPECT_TRUE(waitFor([&] { return fs::file_size(productLog()) == 0; }, 30s))
        << fs::file_size(productLog()) << daemonLog();
}

TEST_F(PreferencesRealDaemonsTest, APlainUserStaysLockedAndItsClearLeavesTheLog) {
    startDaemons();
    fillProductLog();
    const auto status = runWindow(DesktopUser::Plain, "PlainUserStaysLockedAndCannotClear");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("plain user locked"), std::string::npos) << guiOutput();
    ASSERT_NE(guiOutput().find("direct call made"), std::string::npos) << guiOutput();
    std::ifstream log(productLog());
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("an old record"), std::string::npos);
}

TEST_F(PreferencesRealDaemonsTest, RootStopsAndStartsOnAccessScanningThroughVigimon) {
    startDaemons();
    startVigimon();
    if (HasFatalFailure()) {
        return;
    }
    const auto status = runWindow(DesktopUser::Root, "RootStopsAndStartsScanning");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();
    EXPECT_NE(guiOutput().find("stopped: Off"), std::string::npos) << guiOutput();
    EXPECT_NE(guiOutput().find("started: On"), std::string::npos) << guiOutput();
    EXPECT_EQ(vigimonState(), std::optional<std::uint32_t>(0));
}

} // namespace
} // namespace tavrel::app::testing
