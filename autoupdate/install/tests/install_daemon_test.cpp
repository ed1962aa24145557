// The installation step inside the real daemon program (its run stands in for the update run up
// to the installation), with TavrelConfigD keeping the update settings: a stop while the helper
// works, the restart that follows it to its end, and LastUpdated after a failed and a good
// installation.
#include "autoupdate/install/tests/install_fixture.h"
#include "autoupdate/testsupport/settings_service.h"
#include "clients/autoupdate/update_client.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"

#include <csignal>
#include <ctime>
#include <sys/wait.h>

namespace tavrel::autoupdate {
namespace {

constexpr std::string_view kWorld = "/var/run/com.tavrel.dzr.ipc";
constexpr std::string_view kSecure = "/var/run/com.tavrel.dzr.ipcs";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return testing::eventually(condition, timeout);
}

class InstallDaemonTest : public InstallFixture {
  public:
    void SetUp() override {
        InstallFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE, in(kProduct) + "/TavrelAutoUpdate.app",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const std::string settings = in("/Library/Preferences/com.tavrel.dzr.plist");
        std::ofstream(settings) << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
                                   "<key>PrimaryServerURL</key><string>http://updates.example/"
                                   "</string></dict></plist>";
        ::chmod(settings.c_str(), 0644);
        settingsService_ = updatetest::startSettingsService(TAVREL_CONFIGD, 90s);
        ASSERT_TRUE(settingsService_);
    }

    void TearDown() override {
        if (daemon_) {
            daemon_->terminate();
        }
        if (settingsService_) {
            settingsService_->terminate();
        }
        InstallFixture::TearDown();
    }

    void start() {
        daemon_ = testing::ChildProcess::start({TAVREL_INSTALL_DAEMON});
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(daemon_->waitForLine("TavrelAutoUpdate ready", 30s));
    }

    GWStatusRecord status() {
        GWStatusRecord unknown{};
        unknown.state = kGWStateUnknown;
        return gw_get_status(kWorld, unknown, 5s).value_or(unknown);
    }

    std::string lastUpdated() {
        return KVQGlobalSettingsClient(kKVQUpdatePreferencesServiceName)
            .stringForKey("LastUpdated")
            .value_or("");
    }

    std::unique_ptr<testing::ChildProcess> settingsService_;
    std::unique_ptr<testing::ChildProcess> daemon_;
};

// SIGTERM while the helper waits: the daemon ends at once, saving "stopped" (13), and the helper
// goes on. The next start shows 13, then installing (5) while the helper still works, then
// updated (1) when it has ended well; the engines are told then.
TEST_F(InstallDaemonTest, AStopDuringTheHelperIsResumedByTheNextStart) {
    VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
    fs::create_directories(restartFolder());
    hooks("pause staged\n");
    start();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually([&] { return pausedAt() == "staged"; }));
    EXPECT_EQ(status().state, kGWStateInstalling);
    ::kill(daemon_->pid(), SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemon_->terminate()));
    daemon_.reset();
    const pl::DecodeResult saved =
        pl::readFile(in("/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value->find("LastState")->integerOr(-1), kGWStateStopped);
    ASSERT_GT(helperPid(), 0);
    EXPECT_EQ(::kill(helperPid(), 0), 0) << "the helper ended with the daemon";

    start();
    const std::int32_t first = status().state;
    EXPECT_TRUE(first == kGWStateStopped || first == kGWStateInstalling) << first;
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateInstalling; }));
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
    releasePause();
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateUpdated; }));
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
    EXPECT_FALSE(fs::exists(restartFolder()));
    EXPECT_FALSE(statusFileExists());
    EXPECT_EQ(vigimon.commands(), std::vector<std::uint32_t>{2});
}

// A helper that fails leaves LastUpdated as it was and tells no engine; one that succeeds sets
// it, in long date and time.
TEST_F(InstallDaemonTest, LastUpdatedChangesOnlyAfterAGoodInstallation) {
    VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
    hooks("exit 1\n");
    start();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually([&] { return status().state == kGWStateUpdateError; }));
    EXPECT_EQ(status().information.word, 0);
    EXPECT_EQ(lastUpdated(), "");
    EXPECT_TRUE(vigimon.commands().empty());

    releasePause();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually([&] { return status().state == kGWStateUpdated; }));
    const std::string year = std::to_string(1900 + [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local.tm_year;
    }());
    EXPECT_TRUE(eventually([&] { return lastUpdated().find(year) != std::string::npos; }))
        << lastUpdated();
    EXPECT_EQ(vigimon.commands(), std::vector<std::uint32_t>{2});
}

// The helper killed past its commit point: the new data set is in force, so the run ends
// updated, for the long poll and the status file, and the engines are told.
TEST_F(InstallDaemonTest, AHelperKilledAfterItsCommitLeavesTheNewSetInForceAndTold) {
    VigimonStandIn vigimon(in("/var/run/com.tavrel.kvq.vg.ipcs"));
    hooks("pause committed\n");
    start();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually([&] { return pausedAt() == "committed"; }));
    ASSERT_GT(helperPid(), 0);
    ::kill(helperPid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return gw_state_finished(status().state); }));
    EXPECT_EQ(status().state, kGWStateUpdated);
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    EXPECT_TRUE(wholeDataSetInForce());
    EXPECT_EQ(vigimon.commands(), std::vector<std::uint32_t>{2});
    const pl::DecodeResult saved =
        pl::readFile(in("/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value->find("LastState")->integerOr(-1), kGWStateUpdated);
}

// TavrelScanD, with its web pool only, loads what was installed when told; the absent on-demand
// pool is only logged.
TEST_F(InstallDaemonTest, TheScanServiceLoadsTheInstalledData) {
    auto dataVersion = [] {
        const pl::Value version =
            KVQGlobalSettingsClient("com.tavrel.CommonPreferences").objectForKey("OrvexVersion");
        const pl::Value* data = version.find("DataVersion");
        return data == nullptr ? std::string() : data->stringOr("");
    };
    auto scanService = testing::ChildProcess::start({TAVREL_SCAND, "-noFilePool", "-t1"});
    ASSERT_TRUE(scanService);
    ASSERT_TRUE(eventually([&] { return dataVersion() == "1.0.0"; })) << dataVersion();
    start();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    ASSERT_TRUE(eventually([&] { return status().state == kGWStateUpdated; }));
    EXPECT_TRUE(eventually([&] { return dataVersion() == "8.0.1"; })) << dataVersion();
    scanService->terminate();
}

} // namespace
} // namespace tavrel::autoupdate
