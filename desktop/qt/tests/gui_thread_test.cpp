// The GUI programs' one thread: a settings read from TavrelConfigD, a framed message from a
// socket and a distributed notification all reach a widget on the thread that runs Qt's event
// loop, while a Qt timer keeps firing there; and once the timer stops, nothing of ours wakes the
// thread while those sources stay open.
#include "clients/scanserver/ipc_connection.h"
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "platform/ipc/frame.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <QLabel>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

// How often the calling thread has gone to sleep and been woken: every wake-up of a thread that
// waits in poll counts one.
long voluntarySwitchesOfThisThread() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        constexpr std::string_view kKey = "voluntary_ctxt_switches:";
        if (line.rfind(kKey, 0) == 0) {
            return std::stol(line.substr(kKey.size()));
        }
    }
    return -1;
}

class ToLabel : public scanclient::IPCConnectionDelegate {
  public:
    explicit ToLabel(QLabel& label) : label_(label) {}
    void connectionTerminated(scanclient::IPCConnection&) override {}
    void connectionDidReceiveMessage(scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        const auto found = message.find("Text");
        label_.setText(
            QString::fromStdString(found == message.end() ? "" : found->second.stringOr("")));
    }

  private:
    QLabel& label_;
};

TEST(GuiThread, SettingsFramedMessagesAndNotificationsReachWidgetsBesideQtTimers) {
    tavrel::testing::ScopedRoot root;
    std::filesystem::create_directories(paths::resolve(paths::kProductDir));
    RunLoop loop; // Qt's event loop of this thread
    const std::thread::id guiThread = std::this_thread::get_id();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(5);

    QLabel fromSettings, fromSocket, fromNotification;
    std::set<std::thread::id> handlerThreads;

    // The daemon announces its services; then a read fills a label.
    notify::DistributedNotificationCenter center(loop);
    bool commonStarted = false;
    auto started = center.addObserver(kKVQCommonPreferencesDidStartNotification, "",
                                      [&](const notify::DistributedNotification&) {
                                          handlerThreads.insert(std::this_thread::get_id());
                                          commonStarted = true;
                                      });
    pid_t daemon = -1;
    char* argv[] = {const_cast<char*>(TAVREL_CONFIGD_PATH), nullptr};
    ASSERT_EQ(posix_spawn(&daemon, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto stopDaemon = [&daemon] {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            ::waitpid(daemon, nullptr, 0);
            daemon = -1;
        }
    };
    ASSERT_TRUE(loop.runUntil([&] { return commonStarted; }, 30s));
    const auto common = std::make_shared<KVQGlobalSettingsClient>(kKVQCommonPreferencesServiceName);
    fromSettings.setText(QString::number(common->integerForKey("SMTPServerPort")));

    // A frame written by another thread arrives through the connection's delegate.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd peer(ends[1]);
    ToLabel delegate(fromSocket);
    auto connection = scanclient::IPCConnection::create(UniqueFd(ends[0]), &delegate);
    ASSERT_TRUE(connection);
    std::thread writer([&peer] {
        const auto frame = ipc::encodeFrame(pl::Value(pl::Dictionary{{"Text", "framed"}}));
        if (frame) {
            [[maybe_unused]] const ssize_t written =
                ::write(peer.get(), frame->data(), frame->size());
        }
    });

    auto alert = center.addObserver(
        "com.tavrel.test.gui", "", [&](const notify::DistributedNotification& notification) {
            handlerThreads.insert(std::this_thread::get_id());
            fromNotification.setText(QString::fromStdString(notification.object));
        });
    ASSERT_TRUE(center.post("com.tavrel.test.gui", "posted"));

    const int ticksBefore = ticks;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return fromSocket.text() == "framed" && fromNotification.text() == "posted" &&
                   ticks > ticksBefore;
        },
        30s));
    writer.join();
    EXPECT_EQ(fromSettings.text(), "25");
    EXPECT_EQ(handlerThreads, std::set<std::thread::id>{guiThread});

    // Idle: the notification observers, the settings client and the open connection poll
    // nothing. Over a whole second the thread wakes only for the end of the slice (a few
    // wake-ups of slack for the machine, none per period of any timer).
    timer.stop();
    loop.runFor(0s);
    const long before = voluntarySwitchesOfThisThread();
    loop.runFor(1s);
    const long wakeUps = voluntarySwitchesOfThisThread() - before;
    EXPECT_GE(before, 0);
    EXPECT_LE(wakeUps, 3);
    connection->close();
    stopDaemon();
}

} // namespace
} // namespace tavrel::app
