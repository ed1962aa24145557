// The preferences window beside the real daemons under a temporary root (TavrelConfigD,
// TavrelAntiVirus, and Vigimon where the test says so), run as root, as an administrators' group
// user or as the plain user.
#include "app/testsupport/desktop_daemons.h"
#include "onaccess/control/vg_request.h"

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
        for (const char* folder : {"/Library/Extensions", "/var/run", "/marked",
                                   "/Library/Tavrel Anti-Virus/Vigimon.app"}) {
            fs::create_directories(root_.path() + folder);
        }
        const std::string host = root_.path() + "/Library/Extensions/com.tavrel.kext.kvq";
        std::ofstream(host) << "#!/bin/sh\necho $$ > " << root_.path() << "/host.pid\nexec "
                            << TAVREL_KVQ_HOST << " --mark-directory " << root_.path()
                            << "/marked \"$@\"\n";
        ::chmod(host.c_str(), 0755);
        process::LaunchOptions options;
        options.path = TAVREL_VIGIMON;
        options.arguments = {options.path};
        options.environment = {"TAVREL_ROOT=" + root_.path(), "PATH=/usr/bin:/bin"};
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
            options.environment.push_back(std::string("ASAN_OPTIONS=") + sanitizer);
        }
        std::string error;
        vigimon_ = process::launch(options, &error);
        ASSERT_TRUE(vigimon_) << error;
        ASSERT_TRUE(waitFor([&] { return vigimonState() == 0u; }, 60s)) << "Vigimon scanning";
    }
    void TearDown() override {
        if (vigimon_) {
            vigimon_.signal(SIGTERM);
            if (!vigimon_.waitForExit(20s)) {
                vigimon_.signal(SIGKILL);
                vigimon_.waitForExit(10s);
            }
        }
        pid_t host = 0;
        if (std::ifstream(root_.path() + "/host.pid") >> host; host > 0) {
            ::kill(host, SIGKILL);
        }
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
