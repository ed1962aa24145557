// QDMAutoUpdateController against the real TavrelAutoUpdate (its scripted run) under a temporary
// root, and against scripted listeners for what a real daemon never does: stay silent, answer
// short, refuse.
#include "desktop/qt/auto_update_controller.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/scripted_listener.h"
#include "desktop/testsupport/scripted_update_daemon.h"
#include "desktop/testsupport/stall_watch.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using namespace autoupdate;
namespace fs = std::filesystem;
using Action = QDMAutoUpdateController::Action;

struct SetCase {
    std::int32_t state;
    bool usable;
    bool cancellable;
    bool updating;
};

TEST(AutoUpdateStateSets, EveryState) {
    const SetCase cases[] = {
        {0, true, false, false},   {1, true, false, false},  {2, false, true, true},
        {3, false, true, true},    {4, false, true, true},   {5, false, false, true},
        {6, true, false, false},   {7, true, false, false},  {8, true, false, false},
        {9, true, false, false},   {10, true, false, false}, {11, false, false, true},
        {12, true, false, false},  {13, true, false, false}, {14, false, false, false},
        {15, false, false, false}, {16, false, true, true},  {17, false, false, true},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(QDMAutoUpdateController::isStateUsable(c.state), c.usable);
        EXPECT_EQ(QDMAutoUpdateController::isStateCancellable(c.state), c.cancellable);
        EXPECT_EQ(QDMAutoUpdateController::isStateUpdating(c.state), c.updating);
    }
}

class AutoUpdateControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dialogs = std::make_unique<testing::ScriptedDialogs>();
        dialogs_ = dialogs.get();
        previous_ = DialogService::setShared(std::move(dialogs));
        fs::create_directories(root_.path() + "/var/run");
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->terminate();
        }
        DialogService::setShared(std::move(previous_));
    }

    void startDaemon(const std::string& script) {
        ASSERT_EQ(::geteuid(), 0u) << "the update daemon runs as root";
        daemon_ = testing::startScriptedUpdateDaemon(TAVREL_AUTOUPDATE, root_.path(), script,
                                                     TAVREL_AUTOUPDATE_BUNDLE);
        ASSERT_TRUE(daemon_);
    }
    void go(const std::string& name) { std::ofstream(root_.path() + "/" + name) << ""; }
    // The controller's exchanges are read by the loop: these turn it until they end.
    bool stateBecomes(QDMAutoUpdateController& controller, std::int32_t state) {
        return loop_.runUntil(
            [&] {
                if (controller.isExchanging()) {
                    return false;
                }
                if (controller.knownState() == state) {
                    return true;
                }
                controller.refreshState();
                return false;
            },
            20s);
    }
    bool exchangesEnd(QDMAutoUpdateController& controller) {
        return loop_.runUntil([&] { return !controller.isExchanging(); }, 20s);
    }
    // The item's validity once the state it asks for has come.
    bool validated(QDMMenuController& menu, QDMAutoUpdateController& controller, Action action) {
        menu.validateMenuItem(action);
        EXPECT_TRUE(exchangesEnd(controller));
        return menu.validateMenuItem(action);
    }
    QDMAutoUpdateController::Options options() {
        QDMAutoUpdateController::Options options;
        options.displayAUWindow = [this] { ++windowsShown_; };
        return options;
    }
    std::vector<QString> alertTexts() const {
        std::vector<QString> texts;
        for (const AlertSpec& alert : dialogs_->shown()) {
            EXPECT_EQ(alert.title, QStringLiteral("Tavrel AutoUpdate Error"));
            texts.push_back(alert.informativeText);
        }
        return texts;
    }

    RunLoop loop_;
    tavrel::testing::ScopedRoot root_;
    std::unique_ptr<tavrel::testing::ChildProcess> daemon_;
    testing::ScriptedDialogs* dialogs_ = nullptr;
    std::unique_ptr<DialogService> previous_;
    int windowsShown_ = 0;
};

// A run started here goes through downloading, installing and the update library's download;
// the items follow the daemon's state, and only the controller that started it may cancel.
TEST_F(AutoUpdateControllerTest, ItemsFollowTheRealDaemonsRun) {
    const std::string r = root_.path();
    ASSERT_NO_FATAL_FAILURE(startDaemon("report 2 more\nwaitfor " + r + "/g1\nreport 5\nwaitfor " +
                                        r + "/g2\nreport 16 more\nwaitfor " + r +
                                        "/g3\nreport 0\n"));
    QDMAutoUpdateController controller(options());
    QDMMenuController menu(controller);
    int observed = 0;
    controller.setStateObserver([&] { ++observed; });
    EXPECT_FALSE(menu.validateMenuItem(Action::StartUpdate)) << "no state known yet";
    ASSERT_TRUE(exchangesEnd(controller));
    ASSERT_TRUE(controller.knownState());
    ASSERT_TRUE(QDMAutoUpdateController::isStateUsable(*controller.knownState()))
        << *controller.knownState();
    EXPECT_EQ(observed, 1);
    EXPECT_TRUE(menu.validateMenuItem(Action::StartUpdate));
    EXPECT_FALSE(menu.validateMenuItem(Action::CancelUpdate));
    EXPECT_TRUE(menu.validateMenuItem(Action::Other));

    menu.startUpdate();
    ASSERT_TRUE(exchangesEnd(controller));
    EXPECT_TRUE(dialogs_->shown().empty()) << alertTexts().front().toStdString();
    EXPECT_EQ(windowsShown_, 1);
    EXPECT_TRUE(controller.manualStart());
    ASSERT_TRUE(stateBecomes(controller, kGWStateDownloading));
    EXPECT_FALSE(validated(menu, controller, Action::StartUpdate));
    EXPECT_TRUE(validated(menu, controller, Action::CancelUpdate));
    // The application after a restart: it did not start this run.
    QDMAutoUpdateController restarted(options());
    EXPECT_FALSE(restarted.validateMenuItem(Action::CancelUpdate));
    ASSERT_TRUE(exchangesEnd(restarted));
    EXPECT_FALSE(restarted.validateMenuItem(Action::CancelUpdate));
    // A second start while updating is refused: the daemon is not in a finished state.
    menu.startUpdate();
    ASSERT_TRUE(exchangesEnd(controller));
    EXPECT_EQ(alertTexts(), std::vector<QString>{QStringLiteral(
                                "Tavrel AutoUpdate server cannot update at this time.")});
    EXPECT_EQ(windowsShown_, 1);

    go("g1");
    ASSERT_TRUE(stateBecomes(controller, kGWStateInstalling));
    EXPECT_FALSE(validated(menu, controller, Action::StartUpdate));
    EXPECT_FALSE(validated(menu, controller, Action::CancelUpdate));
    menu.cancelUpdate(); // not cancellable: nothing happens
    ASSERT_TRUE(exchangesEnd(controller));
    EXPECT_EQ(dialogs_->shown().size(), 1u);

    go("g2");
    ASSERT_TRUE(stateBecomes(controller, kGWStateWnpxDownloading));
    EXPECT_FALSE(validated(menu, controller, Action::StartUpdate));
    EXPECT_TRUE(validated(menu, controller, Action::CancelUpdate));
    menu.cancelUpdate();
    ASSERT_TRUE(exchangesEnd(controller));
    EXPECT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(controller.knownState(), kGWStateCancelling);
    EXPECT_FALSE(validated(menu, controller, Action::StartUpdate));
    EXPECT_FALSE(validated(menu, controller, Action::CancelUpdate));
    go("g3"); // the run's next report meets the cancel
    ASSERT_TRUE(stateBecomes(controller, kGWStateCancelled));
    EXPECT_TRUE(controller.manualStart()); // only setFinished clears it
    EXPECT_TRUE(validated(menu, controller, Action::StartUpdate));
    EXPECT_FALSE(validated(menu, controller, Action::CancelUpdate));
    controller.setFinished();
    EXPECT_FALSE(controller.manualStart());
}

// A person's update commands (a menu opened, Update Now, Cancel Update) keep the GUI thread
// turning with the update daemon stopped: it waits no longer than with it answering, but for
// what a busy machine adds.
TEST_F(AutoUpdateControllerTest, TheCommandsKeepTheLoopTurningWhileTheDaemonIsStopped) {
    ASSERT_NO_FATAL_FAILURE(startDaemon("report 0\n"));
    QDMAutoUpdateController controller(options());
    QDMMenuController menu(controller);
    const std::vector<testing::ReplayedAction> actions = {
        {"a menu opened",
         [&] {
             menu.validateMenuItem(Action::StartUpdate);
             menu.validateMenuItem(Action::CancelUpdate);
         }},
        {"Update Now", [&] { menu.startUpdate(); }},
        {"Cancel Update", [&] { menu.cancelUpdate(); }},
    };
    // The settling outlasts the reply time-out, so a late answer falls in its action's watch.
    const auto answering = testing::replayWatchingTheLoop(loop_, actions, 1500ms);
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    const auto stopped = testing::replayWatchingTheLoop(loop_, actions, 1500ms);
    ::kill(daemon_->pid(), SIGCONT);
    EXPECT_LT(stopped - answering, testing::kLongestWaitAStoppedDaemonMayAdd)
        << "answering " << answering.count() << " ms";
    // Update Now said so once the state's question went unanswered.
    EXPECT_EQ(alertTexts(), std::vector<QString>{QStringLiteral(
                                "Tavrel AutoUpdate server cannot update at this time.")});
    std::printf("longest wait answering %lld ms, stopped %lld ms\n",
                static_cast<long long>(answering.count()), static_cast<long long>(stopped.count()));
}

// A GW service that serves each connection with `serve` (connection number from 1).
using Serve = std::function<void(int fd, int connection, const std::atomic<bool>& going)>;

struct ScriptedDaemon {
    ScriptedDaemon(const std::string& root, Serve serve)
        : listener(root + "/var/run/com.tavrel.dzr.ipc",
                   [this, serve](int fd, const std::atomic<bool>& going) {
                       serve(fd, ++connections, going);
                   }) {}
    std::atomic<int> connections{0};
    testing::ScriptedListener listener;
};

// Answers every get-state with `state` and each command with `result`.
Serve answering(std::int32_t state, std::uint32_t result) {
    return [state, result](int fd, int, const std::atomic<bool>& going) {
        GWMessage message{};
        while (testing::exchangeAll(fd, &message, sizeof message, false, going)) {
            if (message.word == kGWGetStatus && message.status.state != kGWStateUnknown) {
                continue; // the parked second request
            }
            message.word = message.word == kGWGetStatus ? kGWAccepted : result;
            message.status.state = state;
            if (!testing::exchangeAll(fd, &message, sizeof message, true, going)) {
                return;
            }
        }
    };
}

// A daemon that accepts and never answers: validation answers at once, the question it sends
// ends within the reply time-out as state 15, and both items stay disabled.
TEST_F(AutoUpdateControllerTest, SilentDaemonIsNotConfiguredWithinOneSecond) {
    ScriptedDaemon silent(root_.path(), [](int, int, const std::atomic<bool>& going) {
        going.wait(false); // never answers; holds the connection until the daemon goes
    });
    ASSERT_TRUE(silent.listener.bound());
    QDMAutoUpdateController controller(options());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.validateMenuItem(Action::StartUpdate));
    // Answered without waiting: the question it sent is still out, as a call that waited for the
    // silent daemon's time-out would have found it over.
    EXPECT_TRUE(controller.isExchanging());
    ASSERT_TRUE(exchangesEnd(controller));
    const auto took = std::chrono::steady_clock::now() - began;
    // The one-second reply time-out ended it, however late a busy machine fires it; not the 20 s
    // this test waits for the end.
    EXPECT_LT(took, 5s);
    std::printf("the state from a silent daemon: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(controller.validateMenuItem(Action::StartUpdate));
    EXPECT_FALSE(controller.validateMenuItem(Action::CancelUpdate));
    EXPECT_EQ(controller.knownState(), kGWStateNotConfigured);
}

TEST_F(AutoUpdateControllerTest, ShortReplyIsAFailedExchange) {
    ScriptedDaemon shortReply(root_.path(), [](int fd, int, const std::atomic<bool>& going) {
        GWMessage message{};
        if (testing::exchangeAll(fd, &message, sizeof message, false, going)) {
            testing::exchangeAll(fd, &message, 2083, true, going);
        }
    });
    QDMAutoUpdateController controller(options());
    controller.refreshState();
    ASSERT_TRUE(exchangesEnd(controller));
    EXPECT_EQ(controller.knownState(), kGWStateNotConfigured);
    EXPECT_FALSE(controller.validateMenuItem(Action::StartUpdate));
}

// The four alert texts, each from the failure that raises it.
TEST_F(AutoUpdateControllerTest, FailuresShowTheirAlerts) {
    {
        QDMAutoUpdateController controller(options()); // no daemon at all
        controller.startUpdate();
        ASSERT_TRUE(exchangesEnd(controller));
    }
    {
        // Usable for the state, then gone (its socket unlinked) before the request.
        const std::string socket = root_.path() + "/var/run/com.tavrel.dzr.ipc";
        const Serve usable = answering(0, kGWAccepted);
        ScriptedDaemon leaving(root_.path(),
                               [&](int fd, int connection, const std::atomic<bool>& going) {
                                   if (connection == 1) {
                                       ::unlink(socket.c_str());
                                   }
                                   usable(fd, connection, going);
                               });
        QDMAutoUpdateController controller(options());
        controller.startUpdate();
        ASSERT_TRUE(exchangesEnd(controller));
    }
    {
        ScriptedDaemon refusing(root_.path(), answering(0, kGWRefused));
        QDMAutoUpdateController controller(options());
        controller.startUpdate();
        ASSERT_TRUE(exchangesEnd(controller));
        EXPECT_FALSE(controller.manualStart());
    }
    {
        ScriptedDaemon refusing(root_.path(), answering(kGWStateDownloading, kGWRefused));
        QDMAutoUpdateController controller(options());
        controller.cancelUpdate();
        ASSERT_TRUE(exchangesEnd(controller));
    }
    EXPECT_EQ(
        alertTexts(),
        (std::vector<QString>{
            QStringLiteral("Tavrel AutoUpdate server cannot update at this time."),
            QStringLiteral("Could not connect to Tavrel AutoUpdate server."),
            QStringLiteral("Could not send update request to Tavrel AutoUpdate server."),
            QStringLiteral("Could not send cancel update request to Tavrel AutoUpdate server.")}));
    EXPECT_EQ(windowsShown_, 0);
}

} // namespace
} // namespace tavrel::app
