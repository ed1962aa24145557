// The real TavrelAutoUpdate under a temporary root, with the scripted run: its sockets, as root
// and as the plain user, against hostile clients, and its update lock and status file. A real
// TavrelConfigD serves the credentials, as on an installed machine.
#include "autoupdate/testsupport/settings_service.h"
#include "clients/autoupdate/update_client.h"
#include "clients/autoupdate/update_errors.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/product_log.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kWorld = "/var/run/com.tavrel.dzr.ipc";
constexpr std::string_view kSecure = "/var/run/com.tavrel.dzr.ipcs";
// The daemon's lock while a run goes on, under the test's root.
constexpr const char* kRunLock = "/var/run/com.tavrel/dzr/update.lock";

// The daemon's runs and its peers' starts take a while under the sanitizers on a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    return testing::eventually(condition, timeout);
}

// Runs `body` in a child as the plain user; answers its exit code.
int asPlainUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) != 0 ||
            ::setresuid(testing::kPlainUserId, testing::kPlainUserId, testing::kPlainUserId) != 0) {
            ::_exit(250);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

GWStatusRecord unknownRecord() {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = kGWStateUnknown;
    return r;
}

class AutoUpdateDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the daemon runs as root";
        }
        ::chmod(root_.path().c_str(), 0755);
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences",
                                   "/Library/Tavrel Anti-Virus", "/Library/Caches"}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        fs::copy(TAVREL_AUTOUPDATE_BUNDLE,
                 root_.path() + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app",
                 fs::copy_options::recursive);
        script_ = root_.path() + "/run.script";
        std::ofstream(script_) << "report 4\nreport 0\n";
    }

    void TearDown() override {
        if (daemon_) {
            daemon_->terminate();
        }
        if (scanServer_) {
            scanServer_->terminate();
        }
        if (settingsService_) {
            settingsService_->terminate();
        }
    }

    // The configuration service, once its update settings group answers.
    void startSettingsService() {
        settingsService_ = updatetest::startSettingsService(TAVREL_CONFIGD, 90s);
        ASSERT_TRUE(settingsService_);
    }

    // By default an HTTP primary: usable without the configuration service's credentials.
    static constexpr const char* kHttpPrimary =
        "<key>PrimaryServerType</key><integer>1</integer>"
        "<key>PrimaryServerURL</key><string>http://updates.example/</string>";
    static constexpr const char* kVendorPrimary =
        "<key>PrimaryServerType</key><integer>0</integer>";

    void writeSettings(const std::string& more = "", const std::string& primary = kHttpPrimary) {
        const std::string path = root_.path() + "/Library/Preferences/com.tavrel.dzr.plist";
        std::ofstream(path) << "<plist><dict>" << primary << more << "</dict></plist>";
        ::chmod(path.c_str(), 0644);
    }

    // A `launcher` (a program and its arguments) executes the daemon, same pid.
    void start(std::vector<std::string> extra = {}, std::vector<std::string> launcher = {}) {
        if (withSettingsService_ && !settingsService_) {
            ASSERT_NO_FATAL_FAILURE(startSettingsService());
        }
        std::vector<std::string> argv = std::move(launcher);
        argv.push_back(TAVREL_AUTOUPDATE);
        argv.insert(argv.end(), extra.begin(), extra.end());
        testing::ScopedEnv scriptEnv("TAVREL_SCRIPTED_RUN", script_.c_str());
        daemon_ = testing::ChildProcess::start(argv);
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(daemon_->waitForLine("TavrelAutoUpdate ready", 30s));
    }

    // The scan server, which writes the product log.
    void startScanServer() {
        scanServer_ = testing::ChildProcess::start({TAVREL_SCAN_SERVER});
        ASSERT_TRUE(scanServer_);
        const std::string socket = root_.path() + "/var/run/com.tavrel.kvq.ipcs";
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    }

    // The product log without the time on each line.
    std::string productLog() {
        std::ifstream in(root_.path() + "/Library/Logs/Tavrel Anti-Virus.log");
        return testing::productLogWithoutTimes(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // A privileged run whose script waits for "go" while installing, met by a stop: the wait ends
    // with the stop (no "go" ever comes) and the daemon ends after the run's next report.
    void stopWhileInstalling() {
        EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
        EXPECT_TRUE(eventually([&] { return status().state == kGWStateInstalling; }));
        ::kill(daemon_->pid(), SIGTERM);
        EXPECT_TRUE(WIFEXITED(daemon_->terminate()));
        daemon_.reset();
    }

    std::string runLog() {
        std::ifstream in(script_ + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    GWStatusRecord status() {
        const auto got = gw_get_status(kWorld, unknownRecord(), 5s);
        EXPECT_TRUE(got);
        return got.value_or(unknownRecord());
    }

    std::size_t openDescriptors() {
        std::size_t count = 0;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    }

    testing::ScopedRoot root_;
    std::string script_;
    bool withSettingsService_ = true;
    std::unique_ptr<testing::ChildProcess> settingsService_;
    std::unique_ptr<testing::ChildProcess> scanServer_;
    std::unique_ptr<testing::ChildProcess> daemon_;
};

TEST_F(AutoUpdateDaemonTest, CommandsOverBothSocketsAndUids) {
    writeSettings();
    std::ofstream(script_) << "report 4\nwaitfor " << root_.path() << "/go\nreport 0\n";
    start();
    EXPECT_EQ(status().state, kGWStateUpToDate);
    // Reload: root on the privileged socket only.
    EXPECT_EQ(gw_send_command(kSecure, kGWReloadConfiguration, 5s),
              std::optional<std::uint32_t>(0));
    EXPECT_EQ(gw_send_command(kWorld, kGWReloadConfiguration, 5s), std::optional<std::uint32_t>(1));
    EXPECT_EQ(
        asPlainUser([] { return gw_send_command(kWorld, kGWReloadConfiguration, 5s).value_or(9); }),
        1);
    // The plain user is not served on the privileged socket at all.
    EXPECT_EQ(asPlainUser([] { return GWConnection::open(kSecure) ? 0 : 7; }), 7);
    // Commands 3 and 6 close unanswered.
    EXPECT_EQ(gw_send_command(kWorld, 3, 5s), std::nullopt);
    EXPECT_EQ(gw_send_command(kSecure, 6, 5s), std::nullopt);
    // Cancel without a run: refused.
    EXPECT_EQ(gw_send_command(kWorld, kGWCancelUpdate, 5s), std::optional<std::uint32_t>(1));
    // A run from the privileged socket: the world cannot cancel it, root can.
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateChecking; }));
    EXPECT_EQ(gw_send_command(kWorld, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_EQ(asPlainUser([] { return gw_send_command(kWorld, kGWCancelUpdate, 5s).value_or(9); }),
              1);
    EXPECT_EQ(gw_send_command(kSecure, kGWCancelUpdate, 5s), std::optional<std::uint32_t>(0));
    EXPECT_EQ(status().state, kGWStateCancelling);
    std::ofstream(root_.path() + "/go") << "";
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateCancelled; }));
    EXPECT_EQ(runLog(), "perform 2\n");
    // A world run as the plain user: trigger 0, and the plain user may cancel it.
    fs::remove(root_.path() + "/go");
    EXPECT_EQ(asPlainUser([] { return gw_send_command(kWorld, kGWUpdateNow, 5s).value_or(9); }), 0);
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateChecking; }));
    EXPECT_EQ(asPlainUser([] { return gw_send_command(kWorld, kGWCancelUpdate, 5s).value_or(9); }),
              0);
    std::ofstream(root_.path() + "/go") << "";
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateCancelled; }));
    EXPECT_EQ(runLog(), "perform 2\nperform 0\n");
    const GWStatusRecord last = status();
    EXPECT_EQ(last.trigger, kGWTriggerWorld);
}

TEST_F(AutoUpdateDaemonTest, WithoutUsableServerUpdateNowIsRefused) {
    start();
    EXPECT_EQ(status().state, kGWStateNotConfigured);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(1));
}

// The vendor's server needs the credentials the configuration service keeps in its keychain.
TEST_F(AutoUpdateDaemonTest, VendorCredentialsComeDecodedFromTheConfigurationService) {
    writeSettings("", kVendorPrimary);
    ASSERT_NO_FATAL_FAILURE(startSettingsService());
    const std::string password = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"; // 14 bytes
    ASSERT_TRUE(updatetest::setPrimaryServerCredentials("us\xc3\xa9r", password, 20s));
    // The file names the vendor's server; the service's copy of the key is the one it wrote.
    writeSettings("", kVendorPrimary);
    start();
    EXPECT_NE(status().state, kGWStateNotConfigured);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nvendor us\xc3\xa9r 14\n"; }))
        << runLog();
}

// A configuration service that takes the daemon's questions and never answers (stopped) holds up
// none of the daemon's clients: a reload is answered, and so is a plain user's status request. A
// run asked for meanwhile waits for the credentials, and starts with those the service answers
// once it goes on.
TEST_F(AutoUpdateDaemonTest, AStoppedConfigurationServiceHoldsUpNoClient) {
    writeSettings("", kVendorPrimary);
    ASSERT_NO_FATAL_FAILURE(startSettingsService());
    ASSERT_TRUE(updatetest::setPrimaryServerCredentials("alice", "first", 20s));
    start();
    ASSERT_EQ(status().state, kGWStateUpToDate);
    ASSERT_TRUE(updatetest::setPrimaryServerCredentials("bob", "second!", 20s));

    const pid_t service = settingsService_->pid();
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    struct GoesOn {
        pid_t pid;
        ~GoesOn() { ::kill(pid, SIGCONT); }
    } goesOn{service};
    EXPECT_EQ(gw_send_command(kSecure, kGWReloadConfiguration, 5s),
              std::optional<std::uint32_t>(kGWAccepted));
    const auto asking = std::chrono::steady_clock::now();
    EXPECT_EQ(asPlainUser([] { return gw_get_status(kWorld, unknownRecord(), 5s) ? 0 : 1; }), 0);
    const auto answeredIn = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asking);
    RecordProperty("status_ms_configuration_service_stopped", std::to_string(answeredIn.count()));
    EXPECT_LT(answeredIn, 1s);

    auto request = GWConnection::open(kSecure);
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->send(gw_message(kGWUpdateNow), 2s));
    EXPECT_FALSE(request->receive(300ms)) << "answered before the credentials came";
    ASSERT_EQ(::kill(service, SIGCONT), 0);
    const std::optional<GWMessage> reply = request->receive(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->word, kGWAccepted);
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nvendor bob 7\n"; })) << runLog();
}

TEST_F(AutoUpdateDaemonTest, WithoutTheConfigurationServiceTheVendorIsUnusable) {
    withSettingsService_ = false;
    writeSettings("", kVendorPrimary);
    const auto before = std::chrono::steady_clock::now();
    start();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    RecordProperty("start_ms_without_configuration_service", std::to_string(took.count()));
    // Ten attempts, a second apart.
    EXPECT_GE(took, 9s);
    EXPECT_EQ(status().state, kGWStateNotConfigured);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(1));
}

// The settings service's change notice reaches the scan server, whose reload command re-aims the
// interval timer; the daemon's entries reach the product log through the scan server.
TEST_F(AutoUpdateDaemonTest, AnIntervalChangedThroughTheSettingsServiceReachesTheDaemon) {
    writeSettings("<key>UpdateInterval</key><integer>60</integer>");
    // The peers start before the last run is written: between it and the change lie only the
    // daemon's own start, the subscription and the change's way to the daemon.
    ASSERT_NO_FATAL_FAILURE(startSettingsService());
    ASSERT_NO_FATAL_FAILURE(startScanServer());
    // The last run 52 s ago (in whole seconds): a 1-minute interval is due 7 to 8 s from now,
    // time enough on a loaded machine. A change that came later would find the run overdue, and
    // overdue runs wait 90 s.
    const std::string caches = root_.path() + "/Library/Caches/com.tavrel.dzr";
    fs::create_directories(caches);
    ASSERT_TRUE(pl::writeFile(
        caches + "/tavrelautoupdate.plist",
        pl::Value(pl::Dictionary{
            {"LastState", pl::Value(std::int64_t{kGWStateUpToDate})},
            {"LastTrigger", pl::Value(std::int64_t{kGWTriggerSystem})},
            {"LastServerType", pl::Value(std::int64_t{kGWServerPrimaryHttp})},
            {"LastServerURL", pl::Value("http://updates.example/")},
            {"LastTimeStamp", pl::Value(static_cast<std::int64_t>(::time(nullptr) - 52))}}),
        pl::Format::Xml));
    start();
    auto subscriber = GWConnection::open(kWorld);
    ASSERT_TRUE(subscriber);
    ASSERT_TRUE(subscriber->send(gw_message(kGWSubscribe), 2s));
    EXPECT_FALSE(subscriber->receive(200ms));
    EXPECT_EQ(runLog(), "");

    KVQGlobalSettingsClient(kKVQUpdatePreferencesServiceName)
        .setIntegerForKeySender(1, "UpdateInterval", "com.tavrel.component.gui");
    const auto notice = subscriber->receive(20s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->word, 0u);
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 1\n"; }, 30s)) << runLog();
    const std::string upToDate = "com.tavrel.autoupdate: \tTavrel Anti-Virus is up to date\n";
    EXPECT_TRUE(eventually([&] { return productLog().find(upToDate) != std::string::npos; }))
        << productLog();

    // Not configured (15), then a run met by a stop (13): neither is an entry.
    writeSettings("", "<key>PrimaryServerType</key><integer>1</integer>");
    ::kill(daemon_->pid(), SIGHUP);
    const auto unusable = subscriber->receive(20s);
    ASSERT_TRUE(unusable);
    EXPECT_EQ(status().state, kGWStateNotConfigured);
    writeSettings();
    ::kill(daemon_->pid(), SIGHUP);
    ASSERT_TRUE(subscriber->receive(20s));
    std::ofstream(script_) << "report 5\nwaitfor " << root_.path() << "/go\nreport 5\n";
    stopWhileInstalling();
    const pl::DecodeResult saved = pl::readFile(caches + "/tavrelautoupdate.plist");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value->find("LastState")->integerOr(-1), kGWStateStopped);
    // The next start finishes the installation; its entry follows the first one directly.
    std::ofstream(script_) << "report 1\n";
    start();
    const std::string updated = "com.tavrel.autoupdate: \tTavrel Anti-Virus was updated\n";
    EXPECT_TRUE(eventually([&] { return productLog().find(updated) != std::string::npos; }))
        << productLog();
    std::vector<std::string> entries;
    std::istringstream lines(productLog());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("com.tavrel.autoupdate: ")) {
            entries.push_back(line);
        }
    }
    // The time of day is the only part that varies.
    for (std::string& entry : entries) {
        if (const std::size_t at = entry.find(" at "); at != std::string::npos) {
            entry.erase(at);
        }
    }
    const std::string prefix = "com.tavrel.autoupdate: ";
    const std::vector<std::string> expected = {prefix + "Tavrel AutoUpdate",
                                               prefix + "Version 8.0",
                                               prefix,
                                               prefix + "Info:\tChecked primary server",
                                               upToDate.substr(0, upToDate.size() - 1),
                                               prefix,
                                               prefix + "Tavrel AutoUpdate",
                                               prefix + "Version 8.0",
                                               prefix,
                                               prefix + "Info:\tChecked primary server",
                                               updated.substr(0, updated.size() - 1),
                                               prefix};
    EXPECT_EQ(entries, expected) << productLog();
    RecordProperty("autoupdate_product_log_lines", std::to_string(entries.size()));
}

// A scan server that takes connections into its backlog and never reads them: the entries wait
// on the log's own thread, and commands are answered as ever.
TEST_F(AutoUpdateDaemonTest, AStalledLogReceiverHoldsNoCommand) {
    const std::string path = root_.path() + "/var/run/com.tavrel.kvq.ipcs";
    const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stalled, 0), 0);
    writeSettings();
    start();
    std::chrono::steady_clock::duration slowest{};
    std::string expected;
    for (int run = 0; run < 10; ++run) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        expected += "perform 2\n";
        // The run reports its last state before it ends; until the daemon has let go of the
        // run's lock, another "update now" joins the run that is ending instead of starting one.
        ASSERT_TRUE(eventually([&] {
            return runLog() == expected && status().state == 0 &&
                   !std::filesystem::exists(root_.path() + kRunLock);
        })) << runLog();
    }
    const auto slowestMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(slowest).count();
    RecordProperty("slowest_command_us_stalled_log", std::to_string(slowestMicroseconds));
    std::printf("slowest UpdateNow beside a stalled log receiver: %lld us\n",
                static_cast<long long>(slowestMicroseconds));
    EXPECT_LT(slowest, 1s);
    // Nor does it hold the stop: the first waiting entry waits 1 s, the others barely.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(WIFEXITED(daemon_->terminate()));
    daemon_.reset();
    const auto stopMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - stopping)
                                      .count();
    RecordProperty("stop_ms_stalled_log", std::to_string(stopMilliseconds));
    std::printf("stopped in %lld ms beside a stalled log receiver\n",
                static_cast<long long>(stopMilliseconds));
    EXPECT_LT(stopMilliseconds, 5000);
    ::close(stalled);
}

TEST_F(AutoUpdateDaemonTest, LongPollParksAndLimitsPerUser) {
    writeSettings();
    start();
    // State 14 is answered at once; sending back what came parks.
    auto poll = GWConnection::open(kWorld);
    ASSERT_TRUE(poll);
    GWMessage request = gw_message(kGWGetStatus);
    request.status = unknownRecord();
    ASSERT_TRUE(poll->send(request, 2s));
    const auto first = poll->receive(2s);
    ASSERT_TRUE(first);
    request.status = first->status;
    request.status.time += 77; // a time stamp alone wakes nobody
    ASSERT_TRUE(poll->send(request, 2s));
    EXPECT_FALSE(poll->receive(300ms));
    // A ninth parked poll of one plain user is closed at once.
    const int plain = asPlainUser([&] {
        std::vector<GWConnection> held;
        for (int i = 0; i < 9; ++i) {
            auto c = GWConnection::open(kWorld);
            if (!c || !c->send(request, 2s)) {
                return 20;
            }
            held.push_back(std::move(*c));
        }
        for (int i = 0; i < 8; ++i) {
            if (held[i].closedByPeer(100ms)) {
                return 30 + i;
            }
        }
        return held[8].closedByPeer(2s) ? 0 : 40;
    });
    EXPECT_EQ(plain, 0);
    // SIGTERM while idle: the parked client gets state 13, then the close.
    ::kill(daemon_->pid(), SIGTERM);
    const auto last = poll->receive(5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status.state, kGWStateStopped);
    EXPECT_TRUE(poll->closedByPeer(5s));
}

// 32 parked polls and 32 subscribers in all, 8 of each for one user other than root; one more
// is closed at once. Each case on a fresh daemon, as a closed subscriber keeps its place until
// the next notice.
TEST_F(AutoUpdateDaemonTest, ParkedPollsAndSubscribersAreLimited) {
    writeSettings();
    struct Case {
        const char* what;
        bool subscribe;
        bool plainUser;
        int room;
    };
    const Case cases[] = {
        {"polls of root", false, false, 32},
        {"subscribers of root", true, false, 32},
        {"polls of one plain user", false, true, 8},
        {"subscribers of one plain user", true, true, 8},
    };
    for (const Case& c : cases) {
        start();
        GWMessage request = gw_message(c.subscribe ? kGWSubscribe : kGWGetStatus);
        request.status = status();
        // 0: the room held and one more was closed; otherwise where it went wrong.
        auto fill = [&] {
            std::vector<GWConnection> held;
            for (int i = 0; i <= c.room; ++i) {
                auto connection = GWConnection::open(kWorld);
                if (!connection || !connection->send(request, 2s)) {
                    return 1;
                }
                held.push_back(std::move(*connection));
            }
            if (!held.back().closedByPeer(2s)) {
                return 2;
            }
            for (int i = 0; i < c.room; ++i) {
                if (held[i].closedByPeer(0ms)) {
                    return 10 + i;
                }
            }
            return 0;
        };
        EXPECT_EQ(c.plainUser ? asPlainUser(fill) : fill(), 0) << c.what;
        daemon_->terminate();
        daemon_.reset();
    }
}

TEST_F(AutoUpdateDaemonTest, HostileClientsHoldNothing) {
    writeSettings();
    start();
    const std::size_t idle = openDescriptors();
    std::vector<int> hostile;
    const GWMessage request = gw_message(kGWGetStatus);
    for (int i = 0; i < 200; ++i) {
        auto c = GWConnection::open(kWorld);
        ASSERT_TRUE(c);
        const int fd = ::dup(c->fd());
        if (i % 3 == 1) {
            (void)::send(fd, &request, sizeof request - 1, MSG_NOSIGNAL); // 2083 bytes
        } else if (i % 3 == 2) {
            int tiny = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
            GWMessage poll = gw_message(kGWGetStatus);
            poll.status = unknownRecord();
            (void)::send(fd, &poll, sizeof poll, MSG_NOSIGNAL); // answered, never read
        }
        hostile.push_back(fd);
    }
    const auto before = std::chrono::steady_clock::now();
    const auto answered = gw_send_command(kSecure, kGWCancelUpdate, 2s);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(answered, std::optional<std::uint32_t>(1));
    const auto tookMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // A daemon held by one of the 200 would answer after that one's time-out, if at all.
    EXPECT_LT(took, 1s) << tookMicroseconds << " us";
    RecordProperty("answer_us_with_200_hostile", std::to_string(tookMicroseconds));
    std::printf("answered in %lld us beside 200 hostile connections\n",
                static_cast<long long>(tookMicroseconds));
    for (const int fd : hostile) {
        ::close(fd);
    }
    RecordProperty("descriptors_idle_hostile",
                   std::to_string(idle) + "/" + std::to_string(openDescriptors()));
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= idle; }, 10s))
        << openDescriptors() << " open, " << idle << " when idle";
}

TEST_F(AutoUpdateDaemonTest, LockFileIsTheDaemonsOwn) {
    writeSettings();
    start();
    const std::string lock = root_.path() + kRunLock;
    const std::string target = root_.path() + "/target";
    std::ofstream(target) << "precious";
    ::chmod(target.c_str(), 0644);
    fs::create_directories(fs::path(lock).parent_path());
    // A link at the path: the target is left alone and the run starts.
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\n"; }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(lock)); }));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 8);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // A hard link to root's file: replaced, the file keeps its contents.
    ASSERT_EQ(::link(target.c_str(), lock.c_str()), 0);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nperform 2\n"; }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(lock)); }));
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 8);
    EXPECT_EQ(status.st_nlink, 1u);
    // A plain user cannot place a file with a fresh stamp there: the folder is root's alone.
    const std::int32_t fresh = static_cast<std::int32_t>(::time(nullptr) - 30);
    EXPECT_EQ(asPlainUser([&] {
                  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd >= 0 && ::write(fd, &fresh, sizeof fresh) == sizeof fresh ? 0 : 1;
              }),
              1);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nperform 2\nperform 2\n"; }));
    // Root's stamp 30 s old refuses; 100 s old is erased.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(lock)); }));
    auto writeStamp = [&](std::int32_t stamp) {
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, &stamp, sizeof stamp), static_cast<ssize_t>(sizeof stamp));
        ::close(fd);
    };
    writeStamp(fresh);
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(1));
    writeStamp(static_cast<std::int32_t>(::time(nullptr) - 100));
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(
        eventually([&] { return runLog() == "perform 2\nperform 2\nperform 2\nperform 2\n"; }));
    // A lock held by another process refuses at once.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(lock)); }));
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0) << "lock";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(1));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ::close(held);
}

// A plain user re-making the lock's former path in the world-writable /tmp as fast as it can, as
// a file, a link and a folder with a file in it, and trying its path in root's folder, holds no
// root run off.
TEST_F(AutoUpdateDaemonTest, AUserRemakingTheLockPathHoldsNoRunOff) {
    writeSettings();
    start();
    const std::string lock = root_.path() + kRunLock;
    const std::string old = root_.path() + "/tmp/.com.tavrel.dzr.lock";
    const pid_t racer = testing::startAsPlainUser([&](const std::function<void()>& ready) {
        ready();
        for (int round = 0;; ++round) {
            ::unlink((old + "/x").c_str());
            ::rmdir(old.c_str());
            ::unlink(old.c_str());
            ::unlink(lock.c_str());
            for (const std::string& path : {old, lock}) {
                if (round % 3 == 0) {
                    const int fd =
                        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                } else if (round % 3 == 1) {
                    ::symlink("/etc/passwd", path.c_str());
                } else if (::mkdir(path.c_str(), 0755) == 0) {
                    const int fd = ::open((path + "/x").c_str(), O_WRONLY | O_CREAT, 0644);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
    });
    ASSERT_GT(racer, 0);
    // A run ends when the daemon lets its lock go: a root file at the path is that lock. The state
    // cannot tell: a run that has logged its start still shows the last run's state until its
    // first report, and a request sent then is answered by the run under way, not by a new one.
    auto runGoesOn = [&] {
        struct stat status {};
        return ::lstat(lock.c_str(), &status) == 0 && status.st_uid == 0;
    };
    constexpr int kRuns = 10;
    int started = 0;
    std::string expected;
    for (int run = 0; run < kRuns; ++run) {
        // The racer keeps a processor busy: on a loaded machine an answer can take seconds, and
        // a run started without its answer read would put every later count out by one.
        if (gw_send_command(kSecure, kGWUpdateNow, 20s) != std::optional<std::uint32_t>(0)) {
            eventually([&] { return !runGoesOn(); });
            expected = runLog();
            continue;
        }
        ++started;
        expected += "perform 2\n";
        EXPECT_TRUE(eventually([&] { return runLog() == expected && !runGoesOn(); }));
    }
    testing::stopChild(racer);
    RecordProperty("root_runs_started", std::to_string(started) + "/" + std::to_string(kRuns));
    EXPECT_EQ(started, kRuns);
}

// A plain user holding 2,000 connections to the world socket, each one made again as soon as the
// daemon drops it, against the daemon started with the common soft limit of 1,024 descriptors:
// the daemon holds a bounded share of them, and root's command on the privileged socket is
// answered.
TEST_F(AutoUpdateDaemonTest, APlainUsersConnectionFloodLeavesRootServed) {
    writeSettings();
    ASSERT_NO_FATAL_FAILURE(start({}, {"/usr/bin/prlimit", "--nofile=1024:8192"}));
    const std::size_t idle = openDescriptors();
    const std::string world = root_.path() + std::string(kWorld);
    // The flooder's count of connections made, in memory it shares with the test.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* made = new (shared) std::atomic<std::uint64_t>(0);
    const pid_t flooder = testing::startAsPlainUser(
        [&](const std::function<void()>& ready) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, world.data(), world.size());
            std::vector<pollfd> held(2000, pollfd{-1, POLLIN, 0});
            for (bool first = true;; first = false) {
                for (pollfd& slot : held) {
                    if (slot.fd >= 0 && (slot.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                        continue;
                    }
                    if (slot.fd >= 0) {
                        ::close(slot.fd);
                    }
                    slot.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    if (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address) != 0) {
                        ::close(slot.fd);
                        slot.fd = -1;
                    } else {
                        ++*made;
                    }
                }
                if (first) {
                    ready();
                }
                ::poll(held.data(), held.size(), 10);
            }
        },
        [] {
            const rlimit room{4096, 4096};
            ::setrlimit(RLIMIT_NOFILE, &room);
        });
    ASSERT_GT(flooder, 0);
    // Three times what the user holds: whatever the daemon keeps of them, it has met the flood.
    EXPECT_TRUE(eventually([&] { return *made >= 6000; }, 30s));
    const auto answered = gw_send_command(kSecure, kGWUpdateNow, 5s);
    const std::size_t during = openDescriptors();
    EXPECT_EQ(answered, std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\n"; }));
    testing::stopChild(flooder);
    ::munmap(shared, sizeof(std::atomic<std::uint64_t>));
    RecordProperty("descriptors_idle_flooded", std::to_string(idle) + "/" + std::to_string(during));
    // The user's share (32 connections of every kind) and a few in passing.
    EXPECT_LE(during, idle + 40);
}

TEST_F(AutoUpdateDaemonTest, UpdatedMetByAStopIsSavedAsUpdated) {
    writeSettings();
    std::ofstream(script_) << "report 5\nwaitfor " << root_.path() << "/go\nreport 1\n";
    start();
    stopWhileInstalling();
    const pl::DecodeResult saved =
        pl::readFile(root_.path() + "/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value->find("LastState")->integerOr(-1), kGWStateUpdated);
    // The next start shows it and resumes nothing.
    start();
    EXPECT_EQ(status().state, kGWStateUpdated);
    EXPECT_EQ(runLog(), "perform 2\n");
}

TEST_F(AutoUpdateDaemonTest, StopDuringInstallationResumesAtNextStart) {
    writeSettings();
    std::ofstream(script_) << "report 5\nwaitfor " << root_.path() << "/go\nreport 5\n";
    start();
    stopWhileInstalling();
    std::ofstream(script_) << "report 1\n";
    start();
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nresume 13\n"; }));
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateUpdated; }));
}

TEST_F(AutoUpdateDaemonTest, SubscribersHearReloadsAndALiveSocketStopsASecondBind) {
    writeSettings();
    start();
    auto subscriber = GWConnection::open(kWorld);
    ASSERT_TRUE(subscriber);
    ASSERT_TRUE(subscriber->send(gw_message(kGWSubscribe), 2s));
    EXPECT_FALSE(subscriber->receive(200ms));
    ::kill(daemon_->pid(), SIGHUP);
    const auto notice = subscriber->receive(20s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->word, 0u);
    EXPECT_EQ(notice->status.state, 0);
    // Another daemon that finds the socket served exits 22, whatever its pid file says.
    ::unlink((root_.path() + "/var/run/com.tavrel.dzr.pid").c_str());
    auto second = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->waitForLine("TavrelAutoUpdate ready", 30s));
    const int exit = second->terminate();
    EXPECT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 22);
}

// Exactly "-d" keeps what the daemon inherited open; no other argument is taken.
TEST_F(AutoUpdateDaemonTest, OnlyDashDKeepsInheritedDescriptors) {
    writeSettings();
    const std::string marker = root_.path() + "/inherited";
    const int inherited = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600); // no O_CLOEXEC
    ASSERT_GE(inherited, 3);
    struct Case {
        std::vector<std::string> arguments;
        bool kept;
    };
    const Case cases[] = {{{"-d"}, true}, {{}, false}};
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) {
            shown += " \"" + argument + "\"";
        }
        start(c.arguments);
        char target[PATH_MAX] = {};
        const std::string link =
            "/proc/" + std::to_string(daemon_->pid()) + "/fd/" + std::to_string(inherited);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(length > 0 && std::string(target, static_cast<std::size_t>(length)) == marker,
                  c.kept)
            << shown;
        daemon_->terminate();
        daemon_.reset();
    }
    ::close(inherited);
    // Anything else on the command line is refused before the daemon starts.
    for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
             {"-dd"}, {"-D"}, {"d"}, {"-x", "-d"}, {"-d", "-x"}}) {
        std::vector<std::string> argv{TAVREL_AUTOUPDATE};
        argv.insert(argv.end(), refused.begin(), refused.end());
        auto child = testing::ChildProcess::start(argv);
        ASSERT_TRUE(child);
        EXPECT_FALSE(child->waitForLine("TavrelAutoUpdate ready", 5s)) << refused.back();
        const int exit = child->terminate();
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 2) << refused.back() << ": " << exit;
    }
}

// In a network namespace of its own: without an IPv4 default route root's request is refused,
// saying why, and starts nothing, while a world request runs; with "default dev lo" a privileged
// one runs too.
TEST_F(AutoUpdateDaemonTest, WithoutAnIPv4RouteRootsRequestIsRefusedWithTheReason) {
    writeSettings();
    const std::string lock = root_.path() + kRunLock;
    struct Case {
        const char* what;
        const char* network;
        std::uint32_t result;
        GWRefusal reason;
        const char* privilegedRun;
    };
    const Case cases[] = {
        {"no default route", "", kGWRefused, GWRefusal::NoNetwork, ""},
        {"default dev lo", "ip link set lo up && ip route add default dev lo && ", kGWAccepted,
         GWRefusal::Unspecified, "perform 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(script_ + ".log");
        start({}, {"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                   std::string(c.network) + "exec \"$0\" \"$@\""});
        auto request = GWConnection::open(kSecure);
        ASSERT_TRUE(request);
        ASSERT_TRUE(request->send(gw_message(kGWUpdateNow), 5s));
        const std::optional<GWMessage> reply = request->receive(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->word, c.result);
        EXPECT_EQ(reply->status.information.word, gw_word(c.reason));
        EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(lock)); }));
        EXPECT_TRUE(eventually([&] { return status().state == kGWStateUpToDate; }));
        EXPECT_EQ(runLog(), c.privilegedRun);
        EXPECT_EQ(gw_send_command(kWorld, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
        const std::string both = std::string(c.privilegedRun) + "perform 0\n";
        EXPECT_TRUE(eventually([&] {
            return runLog() == both && status().state == kGWStateUpToDate &&
                   !fs::exists(fs::symlink_status(lock));
        })) << runLog();
        daemon_->terminate();
        daemon_.reset();
    }
}

// A run that throws ends failed (8/2) for the long poll and in the status file, and lets go of
// the lock: the next request starts a run.
TEST_F(AutoUpdateDaemonTest, ARunThatThrowsEndsFailedAndFreesTheLock) {
    writeSettings();
    // The run throws only once its first state was seen, so a slow poller misses nothing.
    const std::string go = root_.path() + "/go";
    std::ofstream(script_) << "report 4\nwaitfor " << go << "\nthrow\n";
    start();
    GWStatusRecord known = status();
    ASSERT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    std::vector<std::int32_t> seen;
    while (seen.empty() || !gw_state_finished(seen.back())) {
        const std::optional<GWStatusRecord> next = gw_get_status(kWorld, known, 20s);
        ASSERT_TRUE(next) << "no finished state after " << seen.size() << " states";
        seen.push_back(next->state);
        known = *next;
        std::ofstream{go};
    }
    EXPECT_EQ(seen, (std::vector<std::int32_t>{kGWStateChecking, kGWStateUpdateError}));
    EXPECT_EQ(known.information.word, gw_word(GWUpdateError::CatalogueCacheFailed));
    EXPECT_TRUE(eventually([&] { return !fs::exists(root_.path() + kRunLock); }));
    const std::string statusFile =
        root_.path() + "/Library/Caches/com.tavrel.dzr/tavrelautoupdate.plist";
    // Written just after the long poll was answered.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(pl::readFile(statusFile)); }));
    const pl::DecodeResult saved = pl::readFile(statusFile);
    EXPECT_EQ(saved.value->find("LastState")->integerOr(-1), kGWStateUpdateError);
    EXPECT_EQ(saved.value->find("LastUpdateError")->integerOr(-1),
              gw_word(GWUpdateError::CatalogueCacheFailed));

    std::ofstream(script_) << "report 4\nreport 0\n";
    EXPECT_EQ(gw_send_command(kSecure, kGWUpdateNow, 5s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(eventually([&] { return runLog() == "perform 2\nperform 2\n"; })) << runLog();
    EXPECT_TRUE(eventually([&] { return status().state == kGWStateUpToDate; }));
}

TEST_F(AutoUpdateDaemonTest, ProcessRules) {
    // Not root (the temporary root is root's): 13.
    EXPECT_EQ(asPlainUser([] {
                  const pid_t child = ::fork();
                  if (child == 0) {
                      ::execl(TAVREL_AUTOUPDATE, TAVREL_AUTOUPDATE, nullptr);
                      ::_exit(99);
                  }
                  int status = 0;
                  ::waitpid(child, &status, 0);
                  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
              }),
              13);
    writeSettings();
    start();
    // A second daemon stops at the pid file's lock.
    auto second = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->waitForLine("TavrelAutoUpdate ready", 10s));
    const int exit = second->terminate();
    EXPECT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), EWOULDBLOCK);
    EXPECT_EQ(status().state, kGWStateUpToDate);
}

} // namespace
} // namespace tavrel::autoupdate
