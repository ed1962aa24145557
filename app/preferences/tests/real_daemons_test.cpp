// The preferences window beside the real daemons under a temporary root (TavrelConfigD,
// TavrelAntiVirus, and Vigimon where the test says so), run as root, as an administrators' group
// user or as the plain user.
#include "clients/scanserver/scan_server_protocol.h"
#include "configd/keychain/tests/keychain_fixture.h"
#include "desktop/testsupport/desktop_daemons.h"
#include "foundation/crypto/kbqcoder.h"
#include "scanserver/alertmail/tests/loopback_smtp_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connection to the stream socket at `path`, or none when the server's backlog is full (or
// nobody listens): never waits.
UniqueFd connectWithoutWaiting(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return socket;
}

class PreferencesRealDaemonsTest : public DesktopDaemonsTest {
  protected:
    std::optional<process::ExitStatus> runWindow(DesktopUser user, const char* test,
                                                 const char* suite = "RealDaemonsGui") {
        return runGuiProgram(user, TAVREL_PREFERENCES_GUI,
                             {std::string("--gtest_filter=") + suite + "." + test});
    }
    std::string productLog() const { return paths::resolve(paths::kProductLog); }
    // The scan server's own log lines make the product log grow: a filled log is one with more
    // than the line written here.
    // The files under the root that hold `text`: every file the daemons or the window wrote.
    std::vector<std::string> filesHolding(const std::string& text) const {
        std::vector<std::string> holding;
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), {});
            if (bytes.find(text) != std::string::npos) {
                holding.push_back(entry.path());
            }
        }
        return holding;
    }
    void fillProductLog() {
        fs::create_directories(fs::path(productLog()).parent_path());
        std::ofstream(productLog(), std::ios::app) << "an old record\n";
    }
};

// The GUI thread never waits on the settings daemon: a person's actions in Preferences (opening
// it, every pane, a box ticked) take the window's longest wait less than 2 s longer with the
// daemon stopped than with it answering (stall_bound.h), each settings call the GUI thread makes
// stays within its 250 ms bound (the stall watch turns on the serving-thread check), and the
// window says that it waits.
TEST_F(PreferencesRealDaemonsTest, TheWindowKeepsTurningWhileTheSettingsDaemonIsStopped) {
    startDaemons();
    ASSERT_GT(configDaemonPid(), 0);
    const std::string probe = "StoppedSettingsDaemonGui.ActionsKeepTheLoopTurning";
    const int answering =
        probeLongestWait(TAVREL_PREFERENCES_GUI, probe, "with the settings daemon answering");
    ASSERT_EQ(::kill(configDaemonPid(), SIGSTOP), 0);
    const std::size_t earlier = guiOutput().size();
    const int stopped =
        probeLongestWait(TAVREL_PREFERENCES_GUI, probe, "with the settings daemon stopped");
    ::kill(configDaemonPid(), SIGCONT);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
    EXPECT_NE(guiOutput().find("the window says it waits: yes", earlier), std::string::npos);
}

// The same for the on-access daemon: the on-access pane shown, its switch pressed both ways and a
// box ticked, with Vigimon answering and then stopped.
TEST_F(PreferencesRealDaemonsTest, TheWindowKeepsTurningWhileVigimonIsStopped) {
    startDaemons();
    startVigimon();
    if (HasFatalFailure()) {
        return;
    }
    const std::string probe = "StoppedVigimonGui.ActionsKeepTheLoopTurning";
    // Building the window alone took 230 to 980 ms on a loaded machine: the better of two
    // replays in each state leaves what a stopped Vigimon adds, which a stall adds to both.
    const auto better = [&](const char* what) {
        return std::min(probeLongestWait(TAVREL_PREFERENCES_GUI, probe, what),
                        probeLongestWait(TAVREL_PREFERENCES_GUI, probe, what));
    };
    const int answering = better("with Vigimon answering");
    ASSERT_EQ(::kill(vigimonPid(), SIGSTOP), 0);
    const int stopped = better("with Vigimon stopped");
    ::kill(vigimonPid(), SIGCONT);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
}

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

// Clearing the log never waits on the scan server: with it stopped and its service's backlog full,
// so that a connection can only wait, Clear takes the window no longer than with it answering.
TEST_F(PreferencesRealDaemonsTest, ClearingTheLogNeverWaitsForAStalledScanServer) {
    startDaemons();
    const std::string probe = "RealDaemonsGui.ClearingTheLogKeepsTheLoopTurning";
    const int answering =
        probeLongestWait(TAVREL_PREFERENCES_GUI, probe, "with the scan server answering");
    ASSERT_TRUE(daemon_.signal(SIGSTOP));
    std::vector<UniqueFd> queued;
    const std::string service =
        paths::resolve(paths::kRootDistantObjectDir) + "/" + std::string(kScanServerDOName);
    for (;;) {
        UniqueFd socket = connectWithoutWaiting(service);
        if (!socket) {
            break;
        }
        queued.push_back(std::move(socket));
    }
    ASSERT_FALSE(queued.empty());
    const int stopped = probeLongestWait(TAVREL_PREFERENCES_GUI, probe,
                                         "with the scan server stopped, its backlog full");
    queued.clear();
    daemon_.signal(SIGCONT);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd.count())
        << "answering " << answering << " ms";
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

// The pane does not show the relay's port: it is set as another program would, before the
// administrator sets the rest; a scan that finds the trojan then mails each recipient.
TEST_F(PreferencesRealDaemonsTest, AnAlertMailReachesEachRecipientSetInTheMessagingPane) {
    tavrel::testing::LoopbackSmtpServer smtp;
    startDaemons();
    KVQGlobalSettingsClient common(kKVQCommonPreferencesServiceName);
    common.setObjectForKeySender(pl::Value(std::int64_t{smtp.port()}), "SMTPServerPort",
                                 "com.tavrel.preconfig");
    ASSERT_TRUE(waitFor([&] {
        return common.objectForKeyIfAnswered("SMTPServerPort") ==
               pl::Value(std::int64_t{smtp.port()});
    }));
    const auto status = runWindow(DesktopUser::Admin, "AdminSetsAlertMail");
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->exitedWith(0)) << guiOutput() << daemonLog();

    scanserver::testing::Client& client = connect();
    client.send(startMessage("alert-mail", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !client.of("ScanStopped").empty(); })) << daemonLog();
    ASSERT_TRUE(smtp.waitForMails(3, 30s)) << smtp.mails().size() << " mails\n" << daemonLog();
    std::multiset<std::string> recipients;
    for (const auto& mail : smtp.mails()) {
        recipients.insert(mail.to);
        EXPECT_EQ(mail.from, "antivirus@example.com");
        EXPECT_NE(mail.data.find("Subject: Tavrel Anti-Virus THREAT ALERT from "),
                  std::string::npos)
            << mail.data;
    }
    EXPECT_EQ(recipients, (std::multiset<std::string>{"first@example.com", "second@example.com",
                                                      "third@example.com"}));
}

TEST_F(PreferencesRealDaemonsTest, AnAdministratorsUpdateCredentialsReachOnlyTheKeychain) {
    startDaemons();
    auto status =
        runWindow(DesktopUser::Admin, "AdminTypesUpdateCredentials", "UpdateCredentialsGui");
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->exitedWith(0)) << guiOutput();
    ASSERT_NE(guiOutput().find("credentials stored"), std::string::npos) << guiOutput();
    const auto item = [] {
        return tavrel::testing::readKeychainItem(paths::kKVQTavrelKeychainPath, "Primary Server");
    };
    ASSERT_TRUE(item());
    EXPECT_EQ(item()->account, "updater-admin");
    EXPECT_EQ(tavrel::testing::decryptedItemData(item()->data), "Adm1n-secret");

    status = runWindow(DesktopUser::Admin, "AdminReopensAndRenamesOnly", "UpdateCredentialsGui");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << guiOutput();
    EXPECT_NE(guiOutput().find("password field shows: [] Password stored"), std::string::npos)
        << guiOutput();
    ASSERT_NE(guiOutput().find("user name changed"), std::string::npos) << guiOutput();
    EXPECT_EQ(item()->account, "updater-renamed");
    EXPECT_EQ(tavrel::testing::decryptedItemData(item()->data), "Adm1n-secret");

    // The search does find what is there: the account name is an attribute of the item.
    EXPECT_EQ(filesHolding("updater-renamed"),
              std::vector<std::string>{paths::resolve(paths::kKVQTavrelKeychainPath)});
    for (const std::string& secret : {std::string("Adm1n-secret"), encryptString("Adm1n-secret")}) {
        EXPECT_EQ(filesHolding(secret), std::vector<std::string>()) << secret;
    }
}

} // namespace
} // namespace tavrel::app::testing
