// The agent's shell with its real notification centre, status threads and device-control
// client: who may raise alerts and quit it, the alert preferences, device events from the
// device-control test service, the four commands on the session bus, and update states from the
// real update daemon reaching the tooltip.
#include "desktop/testsupport/gui_environment.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "desktop/testsupport/scripted_update_daemon.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/relays/tests/event_test_services.h"
#include "uiserver/alert_windows.h"
#include "uiserver/application_commands.h"
#include "uiserver/tests/fake_status_item_view.h"
#include "uiserver/ui_server.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::uiserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps each alert instead of showing it. An alert and its message are pushed together, so the
// same index in the two vectors belongs to one call: threatMessages[0] goes with threats[0], and
// eventMessages[0] with eventAlerts[0].
struct RecordedAlerts : AlertPresenter {
    void displayAlertForThreat(const pl::Dictionary& threat,
                               const std::optional<std::string>& message) override {
        threats.push_back(threat);
        threatMessages.push_back(message);
    }
    void displayAlertForEvents(const pl::Array& events,
                               const std::optional<std::string>& message) override {
        eventAlerts.push_back(events);
        eventMessages.push_back(message);
    }
    std::vector<pl::Dictionary> threats;
    std::vector<std::optional<std::string>> threatMessages;
    std::vector<pl::Array> eventAlerts;
    std::vector<std::optional<std::string>> eventMessages;
};

// Answers as the daemon does: later, on the asking loop, never after the source is gone.
struct FixedSettings : SettingsSource {
    // The map is read when the question is asked and only the delivery is put off, so a change
    // made before the answer arrives is not in that answer. A key that is absent answers nullopt,
    // which differs from a key holding an empty string.
    void commonString(const std::string& key,
                      std::function<void(std::optional<std::string>)> answered) override {
        const auto found = common->find(key);
        answerLater(std::move(answered),
                    found == common->end() ? std::nullopt : std::optional(found->second));
    }
    void deviceMessaging(std::function<void(DeviceMessaging)> answered) override {
        // Passes a copy of the settings as they stand now; a later change to the shared object
        // reaches the next question, not this answer.
        answerLater(std::move(answered), *messaging);
    }
    // Both kinds of answer pass through here, so the lifetime check is written once. It must be
    // called on a thread that has a current run loop, because the task is posted to that loop.
    template <typename Answer>
    void answerLater(std::function<void(Answer)> answered, Answer answer) {
        // The task holds a weak pointer and copies, not `this`, so it may run after the source is
        // destroyed. The lock then fails and the callback is dropped without being called.
        RunLoop::current()->post([alive = std::weak_ptr(alive_), answered, answer] {
            if (alive.lock()) {
                answered(answer);
            }
        });
    }
    // Held through a shared pointer so that a test can go on changing the values after the source
    // has been moved into the server; start() puts the fixture's own map here.
    std::shared_ptr<std::map<std::string, std::string>> common =
        std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<DeviceMessaging> messaging = std::make_shared<DeviceMessaging>();
    // Nothing reads the value. Only the lifetime counts: this is the sole strong reference, so
    // weak pointers to it expire together with the source.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct RecordedCommands : ApplicationCommands {
    void runCommand(const std::string& command) override { commands.push_back(command); }
    std::vector<std::string> commands;
};

// A test first fills common_ and messaging_ as needed, then calls start(), then drives loop_
// through runUntil or postAs. Notifications and posted answers are handled only while that loop
// runs, so an expectation on their effects has to come after one of these calls.
class UIServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Mode 0755 lets other users enter and read the directory while only its owner writes
        // there; postAs runs its helper under other user ids.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        fs::create_directories(root_.path() + "/var/run");
        auto dialogs = std::make_unique<app::testing::ScriptedDialogs>();
        // The plain pointer is taken before the move, since the dialog service owns the object
        // afterwards. It stays usable until TearDown puts the previous service back.
        dialogs_ = dialogs.get();
        previous_ = app::DialogService::setShared(std::move(dialogs));
        // Listens for the fixture's own mark, which postAs posts after each foreign notification
        // to learn that the earlier one has been dealt with.
        marks_ =
            center_.addObserver("com.tavrel.test.mark", "",
                                [this](const notify::DistributedNotification&) { ++marks_heard_; });
    }
    void TearDown() override {
        // The server goes first, while the scripted dialogs are still installed, so nothing it
        // does while being destroyed can reach the previous dialog service.
        server_.reset();
        app::DialogService::setShared(std::move(previous_));
    }
    void start(ApplicationCommands* commands = nullptr, AlertPresenter* alerts = nullptr) {
        UIServerParts parts;
        // The centre, view and preferences are lent as pointers to fixture members; TearDown
        // destroys the server before any of them goes.
        parts.center = &center_;
        parts.post = [ref = loop_.ref()](std::function<void()> task) {
            return ref.post(std::move(task));
        };
        parts.view = &view_;
        parts.preferences = &preferences_;
        parts.alerts = alerts != nullptr ? alerts : &alerts_;
        parts.commands = commands != nullptr ? commands : &commands_;
        auto settings = std::make_unique<FixedSettings>();
        // Source and fixture share these two objects, so an assignment through common_ or
        // messaging_ in a test body is seen at the source's next question.
        settings->common = common_;
        settings->messaging = messaging_;
        parts.settings = std::move(settings);
        parts.threads = StatusThreadOptions::standard();
        // Scan queries get an empty answer, but through the loop rather than inside ask(), so the
        // caller meets the same asynchronous order as with the settings.
        parts.scanQueries = [] {
            struct None : ScanQueries {
                void ask(std::uint32_t, std::function<void(const ScanAnswers&)> answered) override {
                    RunLoop::current()->post([answered] { answered({}); });
                }
            };
            return std::make_unique<None>();
        };
        parts.optionKeyHeld = [] { return false; };
        // Counts the requests instead of ending the process, so a test can carry on after a quit
        // and check what was left behind.
        parts.terminate = [this] { ++terminated_; };
        parts.ownUid = ::getuid();
        server_ = std::make_unique<UIServer>(std::move(parts));
        server_->applicationDidFinishLaunching();
    }
    // Turns the loop for 2 ms between checks of the condition, so the work being waited for runs
    // on the test's own thread. A plain sleep here would never deliver it.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = 20s) {
        return tavrel::testing::eventually(done, patience, [&] { loop_.runFor(2ms); });
    }
    // Posts `name` from a process of `uid`, then a mark of ours; true once the mark is heard, so
    // the post before it has been delivered or refused.
    bool postAs(uid_t uid, const std::string& name, std::vector<std::string> extra = {}) {
        // With uid 0, the name com.tavrel.vigimon.alert and the extras EICAR and ThreatName=Test,
        // the helper's arguments become: post --uid 0 com.tavrel.vigimon.alert EICAR
        // ThreatName=Test.
        std::vector<std::string> argv{TAVREL_NOTIFY_HELPER, "post", "--uid", std::to_string(uid),
                                      name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The helper has exited before the mark is posted, which puts the two in order. If it
        // fails, no mark is sent and the caller's assertion stops the test.
        if (tavrel::testing::runProgram(argv).status != 0) {
            return false;
        }
        // The count only grows during a test, so the wait compares it with its value just before
        // this mark rather than with a fixed number. A second call starting at 1 waits for 2.
        const int before = marks_heard_;
        center_.post("com.tavrel.test.mark");
        return runUntil([&] { return marks_heard_ > before; });
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    notify::DistributedNotificationCenter center_{loop_};
    // Declared after center_, and so destroyed before it: the observer is gone before the centre
    // that it is registered with.
    notify::DistributedNotificationCenter::Registration marks_;
    int marks_heard_ = 0;
    testing::FakeStatusItemView view_;
    AgentPreferences preferences_{QString::fromStdString(root_.path() + "/com.tavrel.ui.conf")};
    RecordedAlerts alerts_;
    RecordedCommands commands_;
    std::shared_ptr<std::map<std::string, std::string>> common_ =
        std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<DeviceMessaging> messaging_ = std::make_shared<DeviceMessaging>();
    int terminated_ = 0;
    app::testing::ScriptedDialogs* dialogs_ = nullptr;
    std::unique_ptr<app::DialogService> previous_;
    // Declared last, so even without TearDown it would be destroyed before the loop, centre, view
    // and preferences it was given.
    std::unique_ptr<UIServer> server_;
};

// An on-access alert and the installer's quit are taken from root only.
TEST_F(UIServerTest, AlertAndQuitOnlyFromRoot) {
    start();
    // A true result says only that the mark came through after the post, not that the post was
    // accepted; the expectations below show that both were refused.
    ASSERT_TRUE(postAs(tavrel::testing::kPlainUserId, "com.tavrel.vigimon.alert"));
    ASSERT_TRUE(postAs(tavrel::testing::kPlainUserId, "com.tavrel.ui.quit"));
    EXPECT_TRUE(alerts_.threats.empty());
    EXPECT_EQ(terminated_, 0);
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));

    ASSERT_TRUE(postAs(0, "com.tavrel.vigimon.alert", {"EICAR", "ThreatName=Test"}));
    ASSERT_EQ(alerts_.threats.size(), 1u);
    // The extra written as ThreatName=Test arrives as the key ThreatName with the value Test.
    EXPECT_EQ(alerts_.threats[0].at("ThreatName").stringOr(""), "Test");
    EXPECT_EQ(alerts_.threatMessages[0], std::nullopt); // settings down: no custom message
    EXPECT_EQ(view_.image, QStringLiteral("alert"));
    // The alert look stays until it is reset; the icon then falls back to the look it had before
    // the threat.
    server_->resetOnAccessNotification();
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));

    ASSERT_TRUE(postAs(0, "com.tavrel.ui.quit"));
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(preferences_.boolForKey(kQuitForUpdateKey), true);
    EXPECT_EQ(preferences_.boolForKey(kDisplayGWMonitorKey), false);
    server_.reset(); // a quit for an upgrade keeps the keys
    EXPECT_EQ(preferences_.boolForKey(kQuitForUpdateKey), true);
}

// With type N the alert is swallowed and the icon keeps its look. After the change to A the same
// post raises one alert, which carries the custom message set before launch.
TEST_F(UIServerTest, AlertTypeNoneRaisesNothingAndSettingsChangesReload) {
    (*common_)["AlertType"] = "N";
    (*common_)["AlertMessage"] = "Call the help desk";
    start();
    ASSERT_TRUE(postAs(0, "com.tavrel.vigimon.alert"));
    EXPECT_TRUE(alerts_.threats.empty());
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));
    (*common_)["AlertType"] = "A";
    // Changing the map sends no signal by itself; this notification tells the server that
    // AlertType was modified. It is posted as root, like the alerts.
    ASSERT_TRUE(postAs(0, "KVQGlobalSettingsDidChangeNotification",
                       {"", "KVQGlobalSettingsKeyModified=AlertType"}));
    ASSERT_TRUE(postAs(0, "com.tavrel.vigimon.alert"));
    ASSERT_EQ(alerts_.threats.size(), 1u);
    EXPECT_EQ(alerts_.threatMessages[0], std::optional<std::string>("Call the help desk"));
}

TEST(DeviceAlertEvents, FilterTable) {
    struct Case {
        std::int64_t right;
        std::int64_t type;
        bool alerts;
    };
    // Right 2 alerts for both types listed, 6 and 1. Right 4 alerts for type 1 but not for type 6.
    // The rows with rights 1, 3 and 0 give no alert.
    const Case cases[] = {{2, 6, true},  {2, 1, true},  {4, 1, true}, {4, 6, false},
                          {1, 1, false}, {3, 2, false}, {0, 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.right << "/" << c.type);
        pl::Value event;
        event.set(kDeviceRightKey, pl::Value(c.right));
        event.set(kDeviceTypeKey, pl::Value(c.type));
        // Each row is tried twice: with the flag true the table decides, and with it false even a
        // row such as 2/6 must select nothing.
        EXPECT_EQ(selectDeviceAlertEvents({event}, true).size(), c.alerts ? 1u : 0u);
        EXPECT_TRUE(selectDeviceAlertEvents({event}, false).empty());
    }
}

pl::Value deviceEvent(std::int64_t right, std::int64_t type) {
    pl::Value event;
    event.set(kDeviceRightKey, pl::Value(right));
    event.set(kDeviceTypeKey, pl::Value(type));
    return event;
}

// Events from the device-control service: fetched whatever the messaging setting, alerted only
// while desktop messages are on and only for the events worth it.
TEST_F(UIServerTest, DeviceEventsFromTheService) {
    relays::testing::DeviceControlTestService service;
    ASSERT_TRUE(service.isVending());
    messaging_->message = "Plug in company devices only";
    start();
    // Two events go out in one announcement, and the filter drops 4/6 but keeps 2/3. The alert
    // therefore holds one event, not the whole batch.
    service.announce({deviceEvent(4, 6), deviceEvent(2, 3)});
    ASSERT_TRUE(runUntil([&] { return !alerts_.eventAlerts.empty(); }));
    ASSERT_EQ(alerts_.eventAlerts[0].size(), 1u);
    EXPECT_EQ(alerts_.eventAlerts[0][0], deviceEvent(2, 3));
    EXPECT_EQ(alerts_.eventMessages[0], messaging_->message);

    messaging_->enabled = false;
    // Read before the announcement, so that the wait below can only be satisfied by a fetch made
    // for this event.
    const int fetches = service.responder().fetches();
    service.announce({deviceEvent(2, 3)});
    ASSERT_TRUE(runUntil([&] { return service.responder().fetches() > fetches; }));
    // The fetch is counted on the service's side, possibly before the server has handled the
    // reply. The extra turns of the loop give an unwanted alert time to appear.
    tavrel::testing::runToShowNothingHappens(loop_, 20ms);
    EXPECT_EQ(alerts_.eventAlerts.size(), 1u);

    // Another client's report is dropped.
    auto other = std::make_shared<KVQDCClient>(&center_);
    // Messages are switched on again so that the setting cannot be what stops the alert; the
    // remaining difference is that the report comes from a client which is not the server's own.
    messaging_->enabled = true;
    server_->deviceControlClientDidReceiveDeviceEventWithTicket(*other, "x");
    EXPECT_EQ(alerts_.eventAlerts.size(), 1u);
}

// A device-control service stuck on its thread: the event is taken without waiting for it (the
// GUI thread's call returns at once), and the alert comes once the service answers.
TEST_F(UIServerTest, ADeviceEventNeverWaitsForAStuckService) {
    relays::testing::DeviceControlTestService service;
    ASSERT_TRUE(service.isVending());
    start();
    std::promise<void> release;
    // Declared after the service and the promise, so if an assertion leaves the test early it runs
    // before either is destroyed and the service's thread is let go.
    auto releaseService = qScopeGuard([&release] { release.set_value(); });
    // The future is shared because std::function needs a callable that can be copied, and a plain
    // std::future can only be moved.
    service.thread().loop().post(
        [held = release.get_future().share()] { held.wait(); }); // the service's thread waits
    // Stored directly from this thread, since the service's loop is held and could not run an
    // announcement. The ticket is then handed to the server by a direct call.
    const std::string ticket = service.responder().store({deviceEvent(2, 3)}, 20);
    const auto before = std::chrono::steady_clock::now();
    // Passes the server's own client, because a report from any other client is dropped before the
    // ticket matters.
    server_->deviceControlClientDidReceiveDeviceEventWithTicket(*server_->kvqDCClient(), ticket);
    const auto took = std::chrono::steady_clock::now() - before;
    // A call that waited for the held service would end only at its 10 s time-out.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_TRUE(alerts_.eventAlerts.empty());
    // The guard is disarmed before the promise is set by hand: setting the same promise twice
    // throws std::future_error.
    releaseService.dismiss();
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return !alerts_.eventAlerts.empty(); }));
    EXPECT_EQ(alerts_.eventAlerts[0], (pl::Array{deviceEvent(2, 3)}));
}

// A stand-in for the desktop application on the session bus: records RunCommand's argument.
class ApplicationObject : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    // Only RunCommand on the expected interface with at least one argument is recorded and
    // answered. Returning false tells Qt that the message was not handled, so the caller gets an
    // error reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String(kApplicationInterfaceName) &&
            message.member() == QLatin1String("RunCommand") && !message.arguments().isEmpty()) {
            received.push_back(message.arguments().at(0).toString().toStdString());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    static constexpr const char* kApplicationInterfaceName = "com.tavrel.AntiVirus.Application";
    std::vector<std::string> received;
};

// The stand-in registered on a connection of its own for the scope of a test.
class BusApplication {
  public:
    // Uses a named connection apart from the process's default one, so the application is a
    // separate peer on the bus although it lives in the same process.
    BusApplication()
        : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                    QStringLiteral("application"))) {
        // The steps stop at the first failure, leaving registered_ false. The object is registered
        // before the service name, so whoever sees the name already finds the object behind it.
        registered_ =
            connection_.isConnected() &&
            connection_.registerVirtualObject(QStringLiteral("/com/tavrel/AntiVirus"), &object) &&
            connection_.registerService(QStringLiteral("com.tavrel.AntiVirus"));
    }
    ~BusApplication() {
        // Undone in the opposite order: the name goes first, so no caller is led to a path that
        // has already been emptied.
        connection_.unregisterService(QStringLiteral("com.tavrel.AntiVirus"));
        connection_.unregisterObject(QStringLiteral("/com/tavrel/AntiVirus"));
        QDBusConnection::disconnectFromBus(QStringLiteral("application"));
    }
    bool registered() const { return registered_; }
    // Declared before connection_, so it is destroyed after it; the connection holds a plain
    // pointer to this object while it is registered.
    ApplicationObject object;

  private:
    QDBusConnection connection_;
    bool registered_ = false;
};

TEST_F(UIServerTest, MenuCommandsReachTheApplicationOnTheSessionBus) {
    DBusApplicationCommands dbus;
    start(&dbus);
    HandleMenuIcon& icon = *server_->menuIcon();
    // Finds the item by its exact visible text. A title that matches nothing triggers nothing,
    // which shows up below as a missing command.
    const auto trigger = [&](const QString& title) {
        for (QAction* action : icon.menu()->actions()) {
            if (action->text() == title) {
                action->trigger();
            }
        }
    };
    // No application: nothing is shown.
    trigger(QStringLiteral("Scan This Computer"));
    tavrel::testing::runToShowNothingHappens(loop_, 50ms);
    EXPECT_TRUE(dialogs_->shown().empty());

    BusApplication application;
    ASSERT_TRUE(application.registered());
    ApplicationObject& object = application.object;
    for (const char* title : {"Scan This Computer", "Open Scans\u2026", "Open Preferences\u2026",
                              "Open Quarantine Manager\u2026"}) {
        trigger(QString::fromUtf8(title));
    }
    // The command sent while no application was there must not turn up late: it would add a fifth
    // entry or upset the order compared next.
    ASSERT_TRUE(runUntil([&] { return object.received.size() == 4; }));
    EXPECT_EQ(object.received,
              (std::vector<std::string>{"scan local volumes", "display scanwindow",
                                        "display preferences", "display quarantine manager"}));
}

// The threat alert's quarantine button sends the Quarantine Manager's command to the application
// on the session bus, and the icon's threat look goes with the window.
TEST_F(UIServerTest, AlertQuarantineButtonReachesTheApplicationOnTheSessionBus) {
    DBusApplicationCommands dbus;
    AlertWindows windows(loop_);
    start(&dbus, &windows);
    // Has to follow start(), because server_ is null until then; the windows were passed to
    // start() as the alert presenter and now get their way back to the shell.
    windows.connectShell(*server_);
    BusApplication application;
    ASSERT_TRUE(application.registered());
    ApplicationObject& object = application.object;

    ASSERT_TRUE(postAs(0, "com.tavrel.vigimon.alert", {"EICAR", "ThreatName=Test"}));
    AlertWindow& window = windows.threatAlert().window();
    // Waits for the window to be shown before the click, since a mouse event needs a visible
    // widget to act on.
    ASSERT_TRUE(runUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(view_.image, QStringLiteral("alert"));
    ASSERT_TRUE(window.quarantineButton()->isEnabled());
    QTest::mouseClick(window.quarantineButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return object.received.size() == 1; }));
    EXPECT_EQ(object.received[0], "display quarantine manager");
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));
}

// The real update daemon's states reach the tooltip and the status line through the status
// thread, and its stop and return within the limit show no "not running".
TEST_F(UIServerTest, UpdateDaemonStatesReachTheTooltip) {
    // The script reports state 4 with a server address, then waits for the file named go before
    // reporting state 0. This holds the run in its middle state for as long as the checks need.
    auto daemon = app::testing::startScriptedUpdateDaemon(
        TAVREL_AUTOUPDATE, root_.path(),
        "report 4 type 0 url http://updates.example/ more\nwaitfor " + root_.path() +
            "/go\nreport 0\n");
    ASSERT_TRUE(daemon);
    start();
    // Waits for the first tooltip before sending the command, so that `first` holds the state
    // before the run and can be printed if the next wait fails.
    ASSERT_TRUE(runUntil([&] { return !view_.toolTip.isEmpty(); }));
    const QString first = view_.toolTip;
    ASSERT_EQ(
        autoupdate::gw_send_command("/var/run/com.tavrel.dzr.ipc", autoupdate::kGWUpdateNow, 5s),
        std::optional<std::uint32_t>(0));
    ASSERT_TRUE(runUntil([&] {
        return view_.toolTip ==
               QStringLiteral("Checking primary server http://updates.example/\u2026");
    })) << view_.toolTip.toStdString()
        << " after " << first.toStdString();
    EXPECT_TRUE(server_->menuIcon()->isAnimating());
    EXPECT_EQ(server_->menuIcon()->statusMenuItem()->text(), QStringLiteral("Updating\u2026"));
    // Opening the stream creates the file, and its existence is what the script waits for; the
    // temporary closes it at the end of the statement.
    std::ofstream(root_.path() + "/go") << "";
    ASSERT_TRUE(runUntil(
        [&] { return view_.toolTip == QStringLiteral("Tavrel Anti-Virus is up to date"); }));
    EXPECT_FALSE(server_->menuIcon()->isAnimating());
    // Once the run is over the status line goes back from the update to on-access scanning, while
    // the tooltip keeps the update's result.
    EXPECT_EQ(server_->menuIcon()->statusMenuItem()->text(),
              QStringLiteral("On-Access Scanning Is Disabled"));
}

} // namespace
} // namespace tavrel::uiserver
