// The notification core as the real TavrelAntiVirus runs it: signals and network changes reach
// the mail settings. The daemon runs in a network namespace of its own, so that the test can
// change that namespace's network and nothing of the machine's reaches it.
#include "clients/scanserver/notification_record.h"
#include "clients/scanserver/notification_sender.h"
#include "platform/plist/codec.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/process_stop.h"
#include "platform/testsupport/product_log.h"
#include "platform/testsupport/program_run.h"
#include "scanserver/app/tests/daemon_fixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tavrel::scanserver::testing {
namespace {

void writeSettings(const std::string& path, const pl::Dictionary& settings) {
    auto encoded = pl::encode(pl::Value(settings), pl::Format::Xml);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
}

constexpr std::uint32_t kOpenAndClose = IN_OPEN | IN_CLOSE_NOWRITE;

class DaemonProcessTest : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        std::filesystem::create_directories(root_.path() + "/Library/Preferences");
        settingsPath_ = paths::resolve(paths::kCommonPreferences);
        writeSettings(settingsPath_, {{"EmailForGUI", pl::Value(false)}});
    }

    // Starts the daemon through unshare, which executes it (same pid) in a new network namespace.
    void startInOwnNetwork() { startDaemon({}, kBundleFolder, {"/usr/bin/unshare", "--net"}); }

    // Brings the loopback interface of the daemon's namespace up: an IPv4 address and its routes
    // appear there. A child does it, so that this process keeps its own namespace.
    bool changeTheDaemonsNetwork() {
        const std::string nsPath = "/proc/" + std::to_string(daemon_.pid()) + "/ns/net";
        const pid_t child = ::fork();
        if (child == 0) {
            const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                ::_exit(2);
            }
            const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            if (socket < 0 || ::ioctl(socket, SIOCGIFFLAGS, &request) != 0) {
                ::_exit(3);
            }
            request.ifr_flags |= IFF_UP;
            ::_exit(::ioctl(socket, SIOCSIFFLAGS, &request) == 0 ? 0 : 4);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    // Opens of the watched file, counted until none came for `quiet`. Watch closes too: the
    // kernel merges an event with an identical one still unread, so only alternating open and
    // close events of one thread count every open.
    int opensUntilQuiet(int watch, std::chrono::milliseconds quiet = 1000ms) {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) {
                return opens;
            }
            const ssize_t length = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string settingsPath_;
};

// Each reload opens the product log again (ss_log_reload), on the main thread only, so the opens
// of the log count the reloads.
TEST_F(DaemonProcessTest, TwoHangupsCloseTogetherGiveOneReload) {
    startInOwnNetwork();
    const std::string productLog = paths::resolve(paths::kProductLog);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(productLog); }, 10s));
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), productLog.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    EXPECT_EQ(opensUntilQuiet(watch.get(), 1500ms), 0);

    daemon_.signal(SIGHUP);
    EXPECT_EQ(opensUntilQuiet(watch.get()), 1) << "a SIGHUP reloads";

    // Both arrive before the daemon runs again, as two signals close together do.
    ASSERT_TRUE(tavrel::testing::stopProcessForCertain(daemon_.pid()));
    daemon_.signal(SIGHUP);
    daemon_.signal(SIGHUP);
    daemon_.signal(SIGCONT);
    EXPECT_EQ(opensUntilQuiet(watch.get(), 1500ms), 1) << "one reload for both";
    EXPECT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
}

// A settings file that is not root's is deleted when the mail settings are read: after a network
// change of the daemon's namespace, and not before.
TEST_F(DaemonProcessTest, ANetworkChangeReloadsTheMailSettings) {
    startInOwnNetwork();
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), settingsPath_.c_str(), kOpenAndClose), 0);
    opensUntilQuiet(watch.get(), 2000ms); // start-up reads
    ASSERT_EQ(::chown(settingsPath_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(opensUntilQuiet(watch.get(), 1000ms), 0) << "nothing reads the settings unasked";
    ASSERT_TRUE(std::filesystem::exists(settingsPath_));

    ASSERT_TRUE(changeTheDaemonsNetwork());
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(settingsPath_); }, 10s))
        << daemonLog();
    EXPECT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
}

// The log texts of the on-access and update daemons reach the product log with one form of time
// on every line, the empty lines between entries included, and the log the server made is
// root's and the administrators', so that a plain user reads no other user's paths and threats.
TEST_F(DaemonProcessTest, EveryProductLogLineHasItsTimeAndOnlyAdministratorsReadIt) {
    startDaemon();
    const std::string socket = paths::resolve(paths::kNotificationSocketRoot);
    const std::pair<std::int32_t, std::string> texts[] = {
        {1, "vg_worker_enable"},
        {1, "Info:\tOn-access scanner started at 07:33 on 16 December 2026\n\n"},
        {2, "Tavrel AutoUpdate\nVersion 8.0\n\n"},
    };
    for (const auto& [source, text] : texts) {
        notification::NotificationRecord record =
            notification::makeLogRecord(source, notification::recordTimeNow());
        notification::setLogText(record, text);
        ASSERT_EQ(
            notification::sendRecord(socket, record, notification::SendManner::WaitForServerClose)
                .status,
            notification::SendStatus::Sent);
    }
    const std::string productLog = paths::resolve(paths::kProductLog);
    const auto logText = [&] {
        std::ifstream file(productLog);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    ASSERT_TRUE(waitFor([&] { return logText().find("Version 8.0") != std::string::npos; }, 10s))
        << logText() << daemonLog();
    std::istringstream lines(logText());
    std::vector<std::string> written;
    for (std::string line; std::getline(lines, line);) {
        const std::optional<std::string> withoutTime =
            tavrel::testing::productLogLineWithoutTime(line);
        EXPECT_TRUE(withoutTime) << "a line without its time: " << line;
        written.push_back(withoutTime.value_or(line));
    }
    EXPECT_EQ(written, (std::vector<std::string>{
                           "com.tavrel.vigimon: vg_worker_enable",
                           "com.tavrel.vigimon: Info:\tOn-access scanner started at 07:33 on 16 "
                           "December 2026",
                           "com.tavrel.vigimon: ",
                           "com.tavrel.autoupdate: Tavrel AutoUpdate",
                           "com.tavrel.autoupdate: Version 8.0",
                           "com.tavrel.autoupdate: ",
                       }));

    struct stat status {};
    ASSERT_EQ(::stat(productLog.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 0u);
    if (const std::optional<gid_t> admin = sysinfo::adminGroupId()) {
        EXPECT_EQ(status.st_gid, *admin);
    }
    // The temporary root is the test's own (0700): opened to all, only the log's mode decides.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const tavrel::testing::ProgramRun plainRead =
        tavrel::testing::runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "/bin/cat", productLog});
    EXPECT_NE(plainRead.status, 0);
    EXPECT_EQ(plainRead.output, "");
    EXPECT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
}

} // namespace
} // namespace tavrel::scanserver::testing
