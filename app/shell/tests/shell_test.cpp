// The shell, the scan window and the Finder-item scan windows, offscreen on a private bus,
// without daemons: the scan model runs on the scans' test environment, dialogs are scripted.
#include "app/preferences/messaging_settings.h"
#include "app/quarantine/quarantine_window.h"
#include "app/scans/tests/scan_test_environment.h"
#include "app/shell/application_bus.h"
#include "app/shell/application_defaults.h"
#include "app/shell/application_delegate.h"
#include "app/shell/preferences_hooks.h"
#include "app/shell/scan_log.h"
#include "desktop/qt/artwork.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/security/authorization.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

namespace kit = scankit;

// The count is written before the state, so whatever reacts to the state change already finds the
// count that belongs to it. Leaving `remaining` out resets the count to zero. As the window tests
// below show, state 1 is counting, 2 is scanning and 0 is finished.
void setState(const ScanPtr& scan, std::uint32_t state, std::uint64_t remaining = 0) {
    scan->setValueForKey(kit::QDMScanFilesRemainingKey, remaining);
    scan->setValueForKey(kit::QDMScanExecutionStateKey, state);
}

// One loop and one root prefix for the whole program: the process's default notification centre
// binds to the main loop and to the notification folder it first sees (the settings client hears
// its service's restarts there) and keeps both.
RunLoop& mainLoop() {
    // Allocated on the first call and not freed, so the notification centre bound to this loop
    // cannot be left with a destroyed loop while the process shuts down.
    static RunLoop* const loop = new RunLoop;
    return *loop;
}

const tavrel::testing::ScopedTempDir& sharedRoot() {
    // The initialiser runs once, on the first call: it makes the folder and exports it as
    // TAVREL_ROOT, replacing a value set outside. The object is not destroyed afterwards, so the
    // prefix stays good for code that remembers it until the process ends.
    static const auto* const root = [] {
        auto* made = new tavrel::testing::ScopedTempDir;
        ::setenv("TAVREL_ROOT", made->path().c_str(), 1);
        return made;
    }();
    return *root;
}

// Each test starts from an empty root, but for the notification sockets' folder.
void emptyRootButNotifications(const std::string& root) {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        // The name is compared at the top level alone. The notification centre keeps using the
        // folder it first saw, so deleting `var` between tests would cut it off; other entries go
        // with their whole contents.
        if (entry.path().filename() != "var") {
            std::filesystem::remove_all(entry.path());
        }
    }
}

// Gives each test its own scan manager, recording dialogs and manual clock, on top of the loop and
// root shared by the program. Tests of the whole application call `launch()`; tests of the scan
// window alone call `loadedScanWindow()` and need no delegate. Objects that use the manager must
// be gone before `TearDown` drops it, which holds for locals of a test body.
class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        emptyRootButNotifications(root.path());
        // Cleared before the defaults are registered, so a test starts from the registered
        // defaults and not from what an earlier test stored.
        QSettings().clear();
        registerApplicationDefaults();
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        // The service owns the object and `dialogs` merely points at it. The cast holds because
        // the line above has just installed that type; after another `setShared` the pointer
        // dangles and must be fetched again, as the quit test does.
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        manager = std::make_unique<KVQScanManager>(scanEnvironment.environment());
        manager->loadAll();
    }
    void TearDown() override {
        // The delegate goes first: its environment hands out a reference to `*manager` and records
        // into this fixture, so it must not outlive either.
        delegate.reset();
        manager.reset();
        DialogService::setShared(nullptr);
        QSettings().clear();
    }

    // Builds the delegate's surroundings from the fixture's own parts. The lambdas capture `this`,
    // so a delegate made from them has to be dropped before the fixture ends. Opening a URL and
    // terminating are recorded, not carried out, which lets tests count them and keeps the test
    // process alive.
    ApplicationEnvironment applicationEnvironment() {
        ApplicationEnvironment environment;
        environment.scanManager = [this]() -> KVQScanManager& { return *manager; };
        environment.makeQuarantineManager = [this] {
            return std::make_unique<QDMQuarantineManagerController>(
                loop, quarantineConnection, security::authorizationBackend());
        };
        // The client receives a weak pointer to its delegate, one reason why the fixture holds the
        // delegate in a shared pointer.
        environment.makeSettingsClient = [](std::weak_ptr<KVQGlobalSettingsClientDelegate> d) {
            return KVQGlobalSettingsClient::commonSettingsClientWithDelegate(std::move(d));
        };
        environment.center = &center;
        environment.uid = ::getuid();
        environment.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        environment.terminate = [this] { ++terminations; };
        environment.scanWindow.clock = clock;
        // Off by default so that a time zone file cannot cause refreshes in tests that don't
        // expect them; the refresh test near the end switches it on.
        environment.scanWindow.watchTimeZone = false;
        return environment;
    }
    // What the delegate looks at while starting, such as a running configuration daemon or the
    // folder's permissions, must be in place before this call. A second launch in one test should
    // follow `delegate.reset()`, as in the quit test, so that two delegates do not listen at once.
    void launch() {
        delegate = std::make_shared<KVQApplicationDelegate>(applicationEnvironment());
        delegate->applicationDidFinishLaunching();
    }
    // A loaded scan window on the test's clock; `adjust` changes its surroundings first.
    std::unique_ptr<KVQScanWindowController>
    loadedScanWindow(const std::function<void(ScanWindowEnvironment&)>& adjust = {}) {
        ScanWindowEnvironment environment;
        environment.clock = clock;
        environment.watchTimeZone = false;
        // Runs before the controller is constructed, because the environment is passed to its
        // constructor; changing it later would not reach the window.
        if (adjust) {
            adjust(environment);
        }
        auto window = std::make_unique<KVQScanWindowController>(*manager, environment);
        // Loading is triggered by hand here, without showing the window. Tests that check
        // visibility must call `show()` themselves.
        window->windowDidLoad();
        return window;
    }
    // Titles of the alerts shown since the current dialog service was installed, oldest first. The
    // history is not cleared between steps, so a test with several steps compares against the size
    // it noted earlier.
    std::vector<QString> titles() const {
        std::vector<QString> shown;
        for (const auto& alert : dialogs->shown()) {
            shown.push_back(alert.title);
        }
        return shown;
    }

    // Stays the first member: members are initialised in declaration order, so TAVREL_ROOT is set
    // before the notification centre and the scan environment below are constructed.
    const tavrel::testing::ScopedTempDir& root = sharedRoot();
    RunLoop& loop = mainLoop();
    // Notifications arrive while the loop runs. A test that posts one has to turn the loop,
    // usually with `runUntil`, before looking at the effect.
    notify::DistributedNotificationCenter center{loop};
    // Time stands still at this instant until a test moves it, so results do not depend on when
    // the tests are run. It is shared with the windows' environments, so moving it here moves it
    // for them.
    std::shared_ptr<ManualWallClock> clock =
        std::make_shared<ManualWallClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
    ScanTestEnvironment scanEnvironment;
    std::unique_ptr<KVQScanManager> manager;
    QDMQuarantineServerConnection quarantineConnection{"/var/run/none.quarantine"};
    testing::ScriptedDialogs* dialogs = nullptr;
    std::shared_ptr<KVQApplicationDelegate> delegate;
    std::vector<QUrl> opened;
    int terminations = 0;
};

// ---- Shell ---------------------------------------------------------------------------------

// While a schedule change waits for the scheduler's answer the scan window says so, and stops
// saying it once the answers are in.
TEST_F(ShellTest, TheScanWindowSaysWhileTheSchedulerHasNotAnswered) {
    const auto window = loadedScanWindow();
    // Needed for the checks below: Qt reports a child widget as visible only while its window is
    // shown, so without this `isVisible()` would stay false even with the label switched on.
    window->window()->show();
    const ScanPtr scan = manager->defaultScan();
    ASSERT_TRUE(scan);
    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    // The scheduler object is looked at after this update, and the assertion below stops the test
    // before `tellWaiting` would go through a null pointer.
    manager->updateScan(scan);
    ASSERT_NE(scanEnvironment.scheduler_, nullptr);
    EXPECT_FALSE(window->schedulerWaitingLabel()->isVisible());
    scanEnvironment.scheduler_->tellWaiting(true);
    EXPECT_TRUE(window->schedulerWaitingLabel()->isVisible());
    // A label can count as visible and still have no room in the layout; a positive width shows
    // that the text can really appear.
    EXPECT_GT(window->schedulerWaitingLabel()->width(), 0);
    scanEnvironment.scheduler_->tellWaiting(false);
    EXPECT_FALSE(window->schedulerWaitingLabel()->isVisible());
}

TEST_F(ShellTest, QuitAsksAboutRunningFinderItemScansAsTheTableSays) {
    // One row per situation: `answer` is what the scripted dialog replies, `prompts` what must
    // have been asked. Default means quit and Alternate means keep running. With no running scan,
    // or with a forced quit, nothing is asked and the answer goes unused; the last row quits
    // although Alternate was scripted.
    struct Case {
        int running;
        bool force;
        AlertReturn answer;
        std::vector<QString> prompts;
        bool terminates;
    };
    const std::vector<Case> cases = {
        {0, false, AlertReturn::Default, {}, true},
        {1, false, AlertReturn::Alternate, {"A scan is still running"}, false},
        {1, false, AlertReturn::Default, {"A scan is still running"}, true},
        {2, false, AlertReturn::Alternate, {"Several scans still running"}, false},
        {2, false, AlertReturn::Default, {"Several scans still running"}, true},
        {2, true, AlertReturn::Alternate, {}, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.running) + (entry.force ? " forced" : ""));
        launch();
        for (int index = 0; index < entry.running; ++index) {
            delegate->applicationOpenFiles({root.path() + "/file" + std::to_string(index)});
            // Opening a file adds its scan at the end of the list, so `back()` is the one just
            // made. State 1 makes it count as running; two rounds of this give the "Several scans"
            // wording instead of "A scan".
            setState(delegate->contextualScans().back().scan, 1);
        }
        // Alerts shown while launching or opening files are left out of the comparison by
        // remembering where the quit begins.
        const std::size_t before = dialogs->shown().size();
        // Scripted beforehand because the quit call asks and takes its answer before it returns;
        // the checks below run without turning the loop.
        dialogs->script({entry.answer, false});
        terminations = 0;
        if (entry.force) {
            delegate->forceQuitApplication();
        } else {
            delegate->quitApplication();
        }
        std::vector<QString> prompts;
        for (std::size_t index = before; index < dialogs->shown().size(); ++index) {
            prompts.push_back(dialogs->shown()[index].title);
        }
        EXPECT_EQ(prompts, entry.prompts);
        EXPECT_EQ(terminations, entry.terminates ? 1 : 0);
        // Drops this row's running scans together with the delegate, so the next row counts its
        // own alone. With the rows in this order, a leftover scan would turn a later "A scan is
        // still running" into "Several scans still running".
        delegate.reset();
        dialogs->script({}); // drop an unused answer
        // A fresh service also forgets the alerts shown so far. `dialogs` must be fetched again at
        // once, since the old object is destroyed by this call.
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
    }
}

TEST_F(ShellTest, QuitNamesAreTakenOnlyFromRoot) {
    // The plain user's helper reaches the notification folder under the root prefix.
    ::chmod(root.path().c_str(), 0755);
    launch();
    // The plain user's two quit names come first; root's plain quit after them on the same
    // socket. Only root's may end the application, and it is not a forced quit.
    for (const char* name : {"com.tavrel.gui.quit.force", "com.tavrel.gui.quit"}) {
        // The post comes from a helper process so that it carries another user's id. Each helper
        // is waited for before the next one starts, which fixes the order of the three posts.
        const auto plain =
            tavrel::testing::runProgram({TAVREL_NOTIFY_HELPER, "post", "--uid", "65534", name});
        ASSERT_EQ(plain.status, 0) << plain.errors;
    }
    const auto rootQuit = tavrel::testing::runProgram(
        {TAVREL_NOTIFY_HELPER, "post", "--uid", "0", "com.tavrel.gui.quit"});
    ASSERT_EQ(rootQuit.status, 0) << rootQuit.errors;
    ASSERT_TRUE(loop.runUntil([&] { return terminations > 0; }, 30s));
    // The loop stops at the first termination. Had the plain user's posts been honoured, the
    // forced one would have come first and set `forceQuit`; one termination without that flag
    // therefore points to root's post.
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(delegate->forceQuit()) << "the plain user's forced quit ended the application";
}

TEST_F(ShellTest, MenusValidateByAction) {
    launch();
    struct Case {
        const char* action;
        bool enabled;
    };
    // These are the states right after launch, with no hooks plugged in: the preferences and
    // update items are off because nobody would handle them. An action name the delegate does not
    // know is refused as well.
    for (const Case& entry : std::vector<Case>{{"showScanWindow:", true},
                                               {"showQuarantineManagerWindow:", true},
                                               {"showPreferencesWindow:", false},
                                               {"orderFrontStandardAboutPanel:", false},
                                               {"updateNow:", false},
                                               {"cancelUpdate:", false},
                                               {"startOrCancelFullScan:", true},
                                               {"showLog:", false},
                                               {"unknownAction:", false}}) {
        EXPECT_EQ(delegate->validateMenuItem(entry.action), entry.enabled) << entry.action;
    }
    QAction* fullScan = delegate->menuAction("startOrCancelFullScan:");
    ASSERT_NE(fullScan, nullptr);
    // Passing the action along lets validation also set its text, which depends on whether a full
    // scan would be started or cancelled. No scan runs here, so the item offers to start one.
    delegate->validateMenuItem("startOrCancelFullScan:", fullScan);
    EXPECT_EQ(fullScan->text(), "Scan This Computer");
    // An empty function is enough: the item is enabled by the presence of the hook, not by
    // anything the hook returns.
    delegate->hooks().showPreferencesWindow = [] {};
    EXPECT_TRUE(delegate->validateMenuItem("showPreferencesWindow:"));
    // The update items follow the update-now client's answer once they are plugged in.
    std::vector<QString> asked;
    bool answer = false;
    delegate->hooks().updateNow = [] {};
    delegate->hooks().cancelUpdate = [] {};
    delegate->hooks().validateUpdateItem = [&](const QString& action) {
        asked.push_back(action);
        return answer;
    };
    // All three update hooks are present now, yet the item stays off because `answer` is still
    // false. Plugging in makes the item possible; the validator decides.
    EXPECT_FALSE(delegate->validateMenuItem("updateNow:"));
    answer = true;
    EXPECT_TRUE(delegate->validateMenuItem("cancelUpdate:"));
    // Two validations gave two questions, each with its own action name. The earlier checks in the
    // table do not appear, as the hook was not plugged in then.
    EXPECT_EQ(asked, (std::vector<QString>{"updateNow:", "cancelUpdate:"}));
    ASSERT_NE(delegate->menuAction("cancelUpdate:"), nullptr);
    EXPECT_FALSE(delegate->applicationShouldHandleReopen());
    EXPECT_FALSE(delegate->applicationShouldOpenUntitledFile());
}

// Grants every right without asking.
struct Granted : security::AuthorizationBackend {
    security::AuthorizationStatus checkRight(std::string_view, const security::AuthorizationCaller&,
                                             security::Interaction) override {
        return security::AuthorizationStatus::Success;
    }
};

TEST_F(ShellTest, ThePreferencesMenuItemOpensThePreferencesWindow) {
    // `SetUp` has emptied the root, so the product folder has to be made again before the daemon
    // starts.
    std::filesystem::create_directories(paths::resolve(paths::kProductDir));
    const auto configDaemon = tavrel::testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    ASSERT_NE(configDaemon, nullptr);
    // Serving before the launch: the delegate connects as it starts. Looked at every 20 ms.
    ASSERT_TRUE(loop.runUntil([] { return KVQPreferencesWindow::configurationServiceAnswers(); },
                              30s, 20ms));
    launch();
    ASSERT_TRUE(delegate->configDIsAlive());
    // The owner receives the granting backend here and is connected to the menu by the hooks on
    // the next line; the delegate itself does not create the window.
    const auto owner = makePreferencesWindowOwner(loop, std::make_shared<Granted>(), delegate);
    plugInPreferencesWindow(*delegate, *owner);
    EXPECT_TRUE(delegate->validateMenuItem("showPreferencesWindow:"));

    // Going through the menu's own action covers the whole path from the item over the hook to the
    // owner. `owner->window()` is checked before it is used further on.
    delegate->menuAction("showPreferencesWindow:")->trigger();
    ASSERT_NE(owner->window(), nullptr);
    EXPECT_TRUE(owner->window()->window()->isVisible());
    EXPECT_EQ(owner->window()->window()->windowTitle(), "On-access Scanning");
    EXPECT_EQ(delegate->hooks().preferencesToolbarSelection(), "com.tavrel.OnAccess");
    // Authorization is complete some time after the window is visible, so it is waited for with
    // the loop running rather than checked at once.
    ASSERT_TRUE(loop.runUntil([&] { return delegate->hooks().preferencesVisibleAndAuthorized(); },
                              30s, 20ms));
    EXPECT_TRUE(dialogs->shown().empty());

    // The pointer is kept to tell a reused window from a new one; a second window would look the
    // same to the checks above.
    KVQPreferencesWindow* first = owner->window();
    delegate->menuAction("showPreferencesWindow:")->trigger();
    EXPECT_EQ(owner->window(), first) << "one window, refreshed";
    // The owner is a local and is destroyed before `TearDown` drops the delegate. Clearing the
    // hooks keeps the delegate from holding functions that lead to a destroyed owner.
    delegate->hooks() = {};
}

TEST_F(ShellTest, BadgeDrawsTheWarningOnTheIconsLowerRightQuarterAndCountsInTheTitle) {
    launch();
    // Both images are drawn at 128 pixels, so a quarter is 64 by 64. The upper left quarter, from
    // (0, 0), must be untouched and the lower right one, from (64, 64), must differ.
    const QImage plain = artworkNamed(QStringLiteral("Tavrel Anti-Virus")).pixmap(128).toImage();
    const QImage badged = delegate->threatDockImage().pixmap(128).toImage();
    EXPECT_EQ(plain.copy(0, 0, 64, 64), badged.copy(0, 0, 64, 64));
    EXPECT_NE(plain.copy(64, 64, 64, 64), badged.copy(64, 64, 64, 64));
    delegate->setBadgeOnDockIcon(true);
    // Copies of one icon share a cache key, so equal keys show that the window uses the badged
    // icon itself and not one that was drawn separately.
    EXPECT_EQ(delegate->scanWindowController()->window()->windowIcon().cacheKey(),
              delegate->threatDockImage().cacheKey());
    delegate->scanWindowController()->setBadgeCount(1234);
    EXPECT_EQ(delegate->scanWindowController()->window()->windowTitle(),
              "Tavrel Anti-Virus (1,234)");
    // Agreeing to terminate also takes the badge off and the count out of the title, so neither is
    // left behind by an application that is ending.
    ASSERT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_FALSE(delegate->badgeShown());
    EXPECT_EQ(delegate->scanWindowController()->window()->windowTitle(), "Tavrel Anti-Virus");
}

TEST_F(ShellTest, EngineEventsAlertAsTheirSeverityAsks) {
    launch();
    // Posts to the local centre reach their observers within the call, so the alerts can be read
    // straight afterwards without running the loop.
    auto& local = notify::LocalNotificationCenter::defaultCenter();
    pl::Dictionary old{
        {std::string(kit::QDMEventSeverity), std::string(kit::QDMEventSeverityErrorNotifyingUser)}};
    // Copied from `old` so that the two differ in the fatal flag alone. The change of message is
    // thus due to that flag and not to the severity.
    pl::Dictionary fatal = old;
    fatal[std::string(kit::QDMEventFatalError)] = true;
    pl::Dictionary info{
        {std::string(kit::QDMEventSeverity), std::string(kit::QDMEventSeverityInfo)}};
    for (const auto* userInfo : {&old, &old, &fatal, &fatal, &info}) {
        local.post(std::string(kit::QDMEventNotification), nullptr, *userInfo);
    }
    std::vector<QString> texts;
    for (const auto& alert : dialogs->shown()) {
        texts.push_back(alert.informativeText);
    }
    // Five posts give three alerts: the repeated out-of-date event is shown once, the fatal one
    // both times, and the informational one not at all.
    EXPECT_EQ(texts, (std::vector<QString>{
                         "Virus data is out of date. Please update Tavrel Anti-Virus.",
                         "Unable to initialize threat detection engine: virus data missing or "
                         "unusable.",
                         "Unable to initialize threat detection engine: virus data missing or "
                         "unusable."}));
}

TEST_F(ShellTest, ConfigurationServiceDeathAlertsAndItsRestartEnablesThePreferencesAgain) {
    std::filesystem::create_directories(paths::resolve(paths::kProductDir));
    // The environment is copied entry by entry because the launch options carry it explicitly. It
    // includes TAVREL_ROOT, without which the daemon would not work under the test's root. The
    // lambda is used twice, for the first start and for the restart.
    auto startSettingsDaemon = [] {
        process::LaunchOptions options;
        options.path = TAVREL_CONFIGD_PATH;
        options.arguments = {options.path};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            options.environment.emplace_back(*entry);
        }
        return process::launch(options);
    };
    // The observer is registered before the daemon starts, so its announcement cannot be missed.
    // The registration is kept in a local for as long as the test needs it.
    bool started = false;
    auto observer =
        center.addObserver(kKVQCommonPreferencesDidStartNotification, {},
                           [&](const notify::DistributedNotification&) { started = true; });
    process::ChildProcess settings = startSettingsDaemon();
    ASSERT_TRUE(settings);
    // Launching comes after this wait, since the delegate connects while it starts and is expected
    // to find the service alive.
    ASSERT_TRUE(loop.runUntil([&] { return started; }, 30s));
    launch();
    std::vector<bool> enabled;
    delegate->hooks().showPreferencesWindow = [] {};
    // Records each call in order, so a repeated or missing switch of the interface would show as a
    // longer or shorter list.
    delegate->hooks().enableUI = [&](bool on) { enabled.push_back(on); };
    delegate->hooks().preferencesVisibleAndAuthorized = [] { return true; };
    // The daemon outlives a failed assertion otherwise.
    struct Stop {
        // A reference, not a copy: when `settings` is assigned the restarted daemon further down,
        // this guard covers the new process too. A process that has already exited is not
        // signalled.
        process::ChildProcess& child;
        ~Stop() {
            if (child && !child.pollExit()) {
                child.signal(SIGKILL);
                child.waitForExit(10s);
            }
        }
    } stop{settings};
    ASSERT_TRUE(delegate->configDIsAlive());

    settings.signal(SIGKILL);
    // Collects the killed process first; the delegate learns of the loss through its own
    // connection, which the next line waits for.
    settings.waitForExit(10s);
    ASSERT_TRUE(loop.runUntil([&] { return !delegate->configDIsAlive(); }, 30s));
    EXPECT_EQ(titles(), std::vector<QString>{"Tavrel Anti-Virus Preferences Error"});
    EXPECT_EQ(dialogs->shown().back().informativeText, "Configuration daemon is not running.");
    EXPECT_EQ(enabled, std::vector<bool>{false});
    // With the service gone the request produces a second alert even though a window hook is
    // plugged in, so the hook alone does not decide.
    delegate->showPreferencesWindow();
    EXPECT_EQ(titles().size(), 2u) << "no window without the service";

    started = false;
    settings = startSettingsDaemon();
    // The delegate is not launched again: the same one has to notice the restart by itself and
    // switch the interface back on.
    ASSERT_TRUE(loop.runUntil([&] { return delegate->configDIsAlive(); }, 30s));
    EXPECT_EQ(enabled, (std::vector<bool>{false, true}));
}

TEST_F(ShellTest, DangerousControlsFollowTheApplicationsActivity) {
    QPushButton control;
    {
        // The inner block limits the controller's life, so the check after it can tell that the
        // shared pointer is cleared when the controller is destroyed. It is set by `awakeFromNib`,
        // not by the constructor.
        QDMDangerousActionController controller;
        EXPECT_TRUE(controller.dangerousActionEnabled());
        controller.awakeFromNib();
        EXPECT_EQ(QDMDangerousActionController::sharedDangerousActionController(), &controller);
        // Binding ties the control's enabled state to the application's activity: it is off after
        // resigning and on again after becoming active.
        controller.bind(&control);
        EXPECT_TRUE(control.isEnabled());
        controller.applicationDidResignActive();
        EXPECT_FALSE(control.isEnabled());
        controller.applicationDidBecomeActive();
        EXPECT_TRUE(control.isEnabled());
    }
    EXPECT_EQ(QDMDangerousActionController::sharedDangerousActionController(), nullptr);
}

TEST_F(ShellTest, ADangerousButtonIgnoresTheClickThatActivatesItsWindow) {
    QWidget window;
    // The window is the parent and deletes the button; no separate delete may be added.
    auto* button = new QDMDangerousActionButton(QStringLiteral("Remove"), &window);
    int presses = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });
    QWidget other;
    window.show();
    other.show();
    // Makes the other window active, so the first click arrives at a button in an inactive window.
    // The assertion after it makes sure the condition under test really holds.
    QApplication::setActiveWindow(&other);
    ASSERT_FALSE(window.isActiveWindow());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 0);
    // The window is activated by the test and not by the ignored click, so the single press
    // counted at the end belongs to the second click.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isActiveWindow());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(presses, 1);
}

TEST_F(ShellTest, TheMenuBarIconTogglesFollowTheirSendersRules) {
    QCheckBox box;
    QAction item(QStringLiteral("Show in menu bar"));
    item.setCheckable(true);
    QDMMenuBarIconController controller(center, ::getuid(), &box, &item);
    std::vector<std::string> posted;
    std::vector<notify::DistributedNotificationCenter::Registration> observers;
    for (const char* name : {"com.tavrel.ui.menuicon.show", "com.tavrel.ui.menuicon.hide",
                             "com.tavrel.ui.menuicon.query"}) {
        // The registrations go into a vector that lives until the end of the test; they must stay
        // alive for the names to be heard.
        observers.push_back(center.addObserver(
            name, {}, [&](const notify::DistributedNotification& n) { posted.push_back(n.name); }));
    }
    // Waking the controller posts the query, which is why it is the first name in the expected
    // list, ahead of the four toggles.
    controller.awakeFromNib();
    box.setChecked(true);
    controller.toggleIconVisibleFromButton(&box);
    box.setChecked(false);
    controller.toggleIconVisibleFromButton(&box);
    // The menu item is read the other way round from the box. The box's state says what is wanted,
    // so checked posts show; the item's check mark says what is there now, so unchecked posts show
    // and checked posts hide.
    item.setChecked(false);
    controller.toggleIconVisibleFromMenuItem(&item);
    item.setChecked(true);
    controller.toggleIconVisibleFromMenuItem(&item);
    // Query plus four toggles make five posts. They are collected while the loop runs, and the
    // comparison below also fixes their order.
    ASSERT_TRUE(loop.runUntil([&] { return posted.size() == 5; }, 10s));
    EXPECT_EQ(posted, (std::vector<std::string>{
                          "com.tavrel.ui.menuicon.query", "com.tavrel.ui.menuicon.show",
                          "com.tavrel.ui.menuicon.hide", "com.tavrel.ui.menuicon.show",
                          "com.tavrel.ui.menuicon.hide"}));
    // The agent's answers set both.
    center.post("com.tavrel.ui.menuicon.shown");
    ASSERT_TRUE(loop.runUntil([&] { return box.isChecked() && item.isChecked(); }, 10s));
    center.post("com.tavrel.ui.menuicon.hidden");
    ASSERT_TRUE(loop.runUntil([&] { return !box.isChecked() && !item.isChecked(); }, 10s));
}

TEST_F(ShellTest, TheMessagingPanesMenuBarIconBoxShowsAndHidesTheAgentsIcon) {
    // The agent keeps its switch in the user's configuration folder, which it shares with us.
    const auto agentShowsIcon = [] {
        // Reads the switch through a fresh settings object on each call. Converting to text gives
        // "true" or "false" for comparison with the table, and an empty string when the key is
        // absent.
        return QSettings(QSettings::IniFormat, QSettings::UserScope,
                         QStringLiteral("com.tavrel.ui"))
            .value(QStringLiteral("displayMenuIcon"))
            .toString()
            .toStdString();
    };
    {
        // The enclosing block matters: the settings object writes its changes to the file when it
        // is destroyed, so the agent started next finds the icon hidden.
        QSettings agent(QSettings::IniFormat, QSettings::UserScope,
                        QStringLiteral("com.tavrel.ui"));
        agent.setValue(QStringLiteral("displayMenuIcon"), false); // hidden by the user before
    }
    // The shell receives the agent's path as `$0` and replaces itself with it, so the child that
    // is watched is the agent itself. Joining the error output to the normal output lets the ready
    // line be found on either.
    const auto agent = tavrel::testing::ChildProcess::start(
        {"/bin/sh", "-c", "exec \"$0\" 2>&1", TAVREL_AGENT_PATH});
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->waitForLine("TavrelUIServer ready", 30s));
    std::vector<std::string> answers;
    std::vector<notify::DistributedNotificationCenter::Registration> observers;
    for (const char* name : {"com.tavrel.ui.menuicon.shown", "com.tavrel.ui.menuicon.hidden"}) {
        // Registered before the window is made, since the pane's query is answered soon after and
        // the first answer would otherwise be lost.
        observers.push_back(
            center.addObserver(name, {}, [&](const notify::DistributedNotification& n) {
                answers.push_back(n.name);
            }));
    }

    launch();
    const auto owner = makePreferencesWindowOwner(loop, std::make_shared<Granted>(), delegate);
    plugInPreferencesWindow(*delegate, *owner);
    owner->showPreferencesWindow();
    // The checked cast yields null if the pane is of another type, and the assertion then ends the
    // test instead of letting it use a wrong object.
    auto* messaging = dynamic_cast<KVQMessagingSettings*>(owner->window()->pane(kMessagingPane));
    ASSERT_NE(messaging, nullptr);
    QCheckBox* box = messaging->showMenuIconCheckbox();
    ASSERT_TRUE(loop.runUntil([&] { return !answers.empty(); }, 30s)) << "the query answered";
    EXPECT_EQ(answers.back(), "com.tavrel.ui.menuicon.hidden");
    EXPECT_FALSE(box->isChecked()) << "the agent's answer, not the box's first state";

    // The order of the rows matters: the box starts unchecked, so the first click checks it and
    // the second clears it again.
    const struct {
        bool checked;
        const char* stored;
        const char* answer;
    } clicks[] = {{true, "true", "com.tavrel.ui.menuicon.shown"},
                  {false, "false", "com.tavrel.ui.menuicon.hidden"}};
    for (const auto& click : clicks) {
        // Answers from before the click are skipped: `answers[from]` is the first one to arrive
        // after it.
        const std::size_t from = answers.size();
        box->click();
        ASSERT_TRUE(loop.runUntil([&] { return answers.size() > from; }, 30s, 20ms))
            << click.stored;
        EXPECT_EQ(answers[from], click.answer);
        EXPECT_EQ(box->isChecked(), click.checked);
        // The agent answers first, then stores the switch; its file is looked at every 20 ms.
        EXPECT_TRUE(loop.runUntil([&] { return agentShowsIcon() == click.stored; }, 30s, 20ms))
            << agentShowsIcon();
    }
    delegate->hooks() = {};
}

// ---- Logs ----------------------------------------------------------------------------------

TEST_F(ShellTest, OnlyAPlainNonExecutableLogIsHandedToTheDesktop) {
    launch();
    const std::string folder = root.path();
    // The mode is set explicitly after writing, because the mode of a newly created file would
    // also depend on the process's umask.
    auto write = [](const std::string& path, mode_t mode) {
        std::ofstream(path) << "text\n";
        ::chmod(path.c_str(), mode);
    };
    write(folder + "/scan.log", 0644);
    write(folder + "/run.sh", 0755);
    // Executable for the owner alone; that single bit is enough for the file to be refused, though
    // its content is plain text.
    write(folder + "/launcher.desktop", 0744);
    ::symlink((folder + "/scan.log").c_str(), (folder + "/link.log").c_str());
    ::mkfifo((folder + "/fifo.log").c_str(), 0644);
    struct Case {
        std::string path;
        bool opens;
    };
    // Just the regular file without an execute bit opens. The link is refused although it points
    // to that very file, so the path itself is judged and not its target. The pipe, the folder and
    // the missing file cover paths that are no regular file at all.
    const std::vector<Case> cases = {
        {folder + "/scan.log", true},          {folder + "/run.sh", false},
        {folder + "/launcher.desktop", false}, {folder + "/link.log", false},
        {folder + "/fifo.log", false},         {folder, false},
        {folder + "/missing.log", false}};
    delegate->applicationOpenFiles({folder + "/scan.log"});
    // One scan window serves the whole table; each row merely gives its scan another log path and
    // asks to show it.
    QDMContextualScanController& window = *delegate->contextualScans().back().controller;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.path);
        opened.clear();
        const std::size_t before = dialogs->shown().size();
        window.scan()->setValueForKey(kit::QDMScanLastLogKey, entry.path);
        window.showLog();
        EXPECT_EQ(opened.size(), entry.opens ? 1u : 0u);
        EXPECT_EQ(dialogs->shown().size() - before, entry.opens ? 0u : 1u);
        // The title is read only when a new alert has appeared; otherwise `back()` could return
        // the alert of an earlier row.
        if (!entry.opens && dialogs->shown().size() > before) {
            EXPECT_EQ(dialogs->shown().back().title, "Error opening log file");
        }
    }
}

// A desktop where nothing opens text files: the desktop's opener is missing, or it ends with a
// failure (as xdg-open does when no program handles the type).
TEST_F(ShellTest, ALogNothingOpensIsNamedWithItsPath) {
    const std::string log = root.path() + "/nothing-opens.log";
    std::ofstream(log) << "text\n";
    ::chmod(log.c_str(), 0644);
    const tavrel::testing::ScopedTempDir bin;
    const std::string opener = bin.path() + "/xdg-open";
    // The search path is saved before it is changed. An unset PATH is treated as empty, because
    // building a string from a null pointer is not allowed.
    const std::string searched = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
    struct Case {
        const char* what;
        const char* script; // nullptr: no opener at all
    };
    const Case cases[] = {{"no opener", nullptr}, {"the opener fails", "#!/bin/sh\nexit 3\n"}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Clears what the previous row left; removing a file that isn't there is no error, so the
        // first row passes too.
        std::filesystem::remove(opener);
        if (entry.script != nullptr) {
            std::ofstream(opener) << entry.script;
            ::chmod(opener.c_str(), 0755);
        }
        // Without a script the search path is just the empty folder, so an opener installed on the
        // machine is not found either. With one, the folder comes first and the test's opener
        // hides an installed one. The old value returns at the end of the round.
        const tavrel::testing::ScopedEnv path("PATH", entry.script != nullptr
                                                          ? (bin.path() + ":" + searched).c_str()
                                                          : bin.path().c_str());
        const std::size_t before = dialogs->shown().size();
        openScanLog(log, {});
        // The failure is known only after the opener has been started or has ended, so the alert
        // comes while the loop runs and not from the call itself.
        ASSERT_TRUE(loop.runUntil([&] { return dialogs->shown().size() > before; }, 10s));
        EXPECT_EQ(dialogs->shown().back().title, "Error opening log file");
        EXPECT_TRUE(dialogs->shown().back().informativeText.contains(QString::fromStdString(log)))
            << dialogs->shown().back().informativeText.toStdString();
    }
}

// ---- Finder-item scans ---------------------------------------------------------------------

TEST_F(ShellTest, FinderItemTitleNamesTheFirstItemAndCountsTheRest) {
    // The title quotes the last component of the first path and counts the others without it: two
    // paths give "1 more item" in the singular, three give "2 more items". An empty list gives an
    // empty title rather than empty quotes.
    struct Case {
        std::vector<std::string> paths;
        QString title;
    };
    for (const Case& entry :
         std::vector<Case>{{{"/home/u/report.pdf"}, "\"report.pdf\""},
                           {{"/home/u/a", "/b"}, "\"a\" and 1 more item"},
                           {{"/home/u/one", "/two", "/three"}, "\"one\" and 2 more items"},
                           {{}, ""}}) {
        EXPECT_EQ(contextualScanTitle(entry.paths), entry.title);
    }
}

TEST_F(ShellTest, FinderItemScanTakesTheDefaultConfigurationWithoutExclusions) {
    auto base = ClientScan::create();
    pl::Dictionary options = base->configuration()->configOptions();
    // Sets a known value in the base, so the check on the new scan shows that its options come
    // from this base. The exclusion added below is the part that must not be carried over.
    options[std::string(kit::QDMScanArchivesKey)] = false;
    auto configuration = std::make_shared<kit::QDMScanConfiguration>(options);
    configuration->setExclusionItems({kit::QDMExclusionItem("/Users/Shared/")});
    base->setConfiguration(configuration);
    const ScanPtr scan = makeFinderItemScan({"/x/one", "/x/two"}, base);
    EXPECT_FALSE(scan->configuration()->scanArchives());
    EXPECT_EQ(scan->configuration()->countOfExclusionItems(), 0u);
    // The base keeps its exclusion: the new scan works on a configuration of its own, and the
    // default scan's must not lose its list when an item is scanned.
    EXPECT_EQ(base->configuration()->countOfExclusionItems(), 1u);
    EXPECT_EQ(scan->scope().arrayWithAllScanPaths(),
              (std::vector<std::string>{"/x/one", "/x/two"}));
    EXPECT_TRUE(scan->scope().isTransient());
    EXPECT_EQ(scan->group(), kit::QDMScanGroupUser);
}

TEST_F(ShellTest, FinderItemWindowFollowsTheExecutionState) {
    launch();
    delegate->applicationOpenFiles({root.path() + "/a", root.path() + "/b", root.path() + "/c"});
    QDMContextualScanController& window = *delegate->contextualScans().back().controller;
    const ScanPtr scan = window.scan();
    EXPECT_EQ(window.scanNameField()->text(), "\"a\" and 2 more items");
    // While counting, a zero count is not shown as a number; the text stays "Calculating..." until
    // a count above zero arrives, as the next step shows.
    setState(scan, 1, 0);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Calculating...");
    EXPECT_TRUE(window.stopButton()->isEnabled());
    setState(scan, 1, 1234567);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Counting Items: 1,234,567");
    setState(scan, 2, 1200);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Items remaining: 1,200");
    // The kit counts in percent; the bar shows the fraction done, squared, out of 1000.
    const struct {
        std::uint64_t scanned;
        std::uint64_t remaining;
        int bar;
    } progress[] = {{12, 1188, 0}, {600, 600, 250}, {1200, 0, 1000}};
    // Worked through for 1,200 items: 12 scanned are 1 percent, squared 0.0001, which is 0.1 of
    // 1000 and shows as 0. 600 are one half, squared 0.25, hence 250. With nothing remaining the
    // fraction is 1 and the bar is full at 1000.
    for (const auto& step : progress) {
        scan->setValueForKey(kit::QDMScanFilesScannedKey, step.scanned);
        scan->setValueForKey(kit::QDMScanFilesRemainingKey, step.remaining);
        EXPECT_EQ(window.progressBar()->maximum(), 1000);
        EXPECT_EQ(window.progressBar()->value(), step.bar)
            << step.scanned << " of " << step.scanned + step.remaining;
    }
    // The progress steps above left nothing remaining, so the scan is put back in the middle of
    // its run before a threat is reported.
    setState(scan, 2, 1200);
    scan->setValueForKey(kit::QDMScanThreatsKey, std::uint64_t{1});
    EXPECT_EQ(window.threatsField()->text(), "One threat found");
    EXPECT_TRUE(window.threatsField()->font().bold());
    // The end of the scan swaps the controls: the bar disappears, stopping is no longer possible,
    // and the button to the quarantine manager shows because a threat was found.
    setState(scan, 0, 0);
    EXPECT_TRUE(window.progressBar()->isHidden());
    EXPECT_FALSE(window.quarantineManagerButton()->isHidden());
    EXPECT_FALSE(window.stopButton()->isEnabled());
}

// A scan that could read none of its items has no clean result to show: its issues stand alone.
TEST_F(ShellTest, FinderItemScanThatReadNothingDoesNotSayNoThreatsFound) {
    launch();
    // The threats line is hidden when nothing was scanned, no threat was found and there was at
    // least one error. With no error (0 scanned, 0 errors) or some files read (5 scanned, 1 error)
    // it says "No threats found"; a threat is named even beside an error.
    const struct {
        const char* what;
        std::uint64_t scanned;
        std::uint64_t errors;
        std::uint64_t threats;
        const char* threatsLine; // nullptr: hidden
        const char* stopReason = "";
    } cases[] = {
        {"a missing path", 0, 1, 0, nullptr},
        {"an empty folder", 0, 0, 0, "No threats found"},
        {"one unreadable item beside read files", 5, 1, 0, "No threats found"},
        {"a threat beside an unreadable item", 1, 1, 1, "One threat found"},
        {"stopped by virus data that cannot be loaded", 0, 1, 0, nullptr,
         "The virus data is corrupt or missing."},
    };
    for (const auto& test : cases) {
        // Each row opens a scan of its own, so counts and texts of the previous row cannot show
        // through.
        delegate->applicationOpenFiles({root.path() + "/missing"});
        QDMContextualScanController& window = *delegate->contextualScans().back().controller;
        const ScanPtr scan = window.scan();
        // The scan passes through counting and scanning first, so the window sees a run that ends
        // and not merely values set on an idle scan.
        setState(scan, 1, 0);
        setState(scan, 2, 0);
        // In the order the server relays a finished run's status.
        scan->setValueForKey(scanclient::kStopReasonKey, std::string(test.stopReason));
        scan->setValueForKey(kit::QDMScanThreatsKey, test.threats);
        scan->setValueForKey(kit::QDMScanErrorsKey, test.errors);
        scan->setValueForKey(kit::QDMScanFilesScannedKey, test.scanned);
        scan->setValueForKey(kit::QDMScanLastScannedKey, pl::Date::now());
        // The final state comes last, when the counts are complete; the line about threats depends
        // on scanned files, errors and threats together.
        setState(scan, 0, 0);
        if (test.threatsLine == nullptr) {
            EXPECT_TRUE(window.threatsField()->isHidden())
                << test.what << ": " << window.threatsField()->text().toStdString();
        } else {
            EXPECT_FALSE(window.threatsField()->isHidden()) << test.what;
            EXPECT_EQ(window.threatsField()->text().toStdString(), test.threatsLine) << test.what;
        }
        // The issues line depends on the errors alone and not on whether files were read. Its text
        // is the same in each row, hidden or not, which is why it is compared without a condition.
        EXPECT_EQ(!window.issuesField()->isHidden(), test.errors >= 1) << test.what;
        EXPECT_EQ(window.issuesField()->text(), "Issues detected") << test.what;
        // A last-scanned date was set for this row as well, yet the field shows the stop reason in
        // its place.
        if (*test.stopReason != '\0') {
            EXPECT_EQ(window.lastScannedField()->text().toStdString(),
                      std::string("Scan stopped: ") + test.stopReason)
                << test.what;
        }
    }
}

TEST_F(ShellTest, ClosingARunningFinderItemScanAsksToStopOrContinue) {
    launch();
    for (AlertReturn answer : {AlertReturn::Alternate, AlertReturn::Default}) {
        delegate->applicationOpenFiles({root.path() + "/item"});
        QDMContextualScanController& window = *delegate->contextualScans().back().controller;
        window.window()->show();
        setState(window.scan(), 2, 10);
        // The answer has to be ready before `close()`, which asks and decides within the call.
        dialogs->script({answer, false});
        window.window()->close();
        EXPECT_EQ(dialogs->shown().back().title, "File manager item scan still running");
        // Alternate leaves the window open and the scan running; Default closes the window and
        // cancels the scan. The two checks belong together: a window that closed without
        // cancelling would leave a scan nobody can see.
        EXPECT_EQ(window.window()->isVisible(), answer == AlertReturn::Alternate);
        EXPECT_EQ(window.cancelled(), answer == AlertReturn::Default);
    }
}

TEST_F(ShellTest, ServicesScanFileUrlsAndRefuseOthers) {
    std::vector<std::vector<std::string>> calls;
    QDMServicesProvider provider(
        [&](const std::vector<std::string>& paths) { calls.push_back(paths); });
    // The four calls cover a remote address, which is refused with an alert; a file address, whose
    // `%20` is decoded to a space; paths given beside an address, where the paths win and the
    // remote address raises no alert; and nothing at all, which is passed over silently.
    provider.scanFilesUserData({}, QUrl("http://example.org/x"));
    provider.scanFilesUserData({}, QUrl("file:///tmp/scan%20me"));
    provider.scanFilesUserData({"/a", "/b"}, QUrl("http://ignored"));
    provider.scanFilesUserData({}, QUrl());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/tmp/scan me"}, {"/a", "/b"}}));
    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0].title, "Cannot scan remote URLs");
    EXPECT_EQ(dialogs->shown()[0].informativeText, "Only file:// URLs may be scanned");
}

TEST_F(ShellTest, CascadedFinderItemWindowsOpenBelowAndRightOfTheLast) {
    launch();
    delegate->applicationOpenFiles({root.path() + "/one"});
    delegate->applicationOpenFiles({root.path() + "/two"});
    delegate->applicationOpenFiles({root.path() + "/three"});
    const auto& scans = delegate->contextualScans();
    // Indices count from zero in the order of opening, so `first` and `second` here are the second
    // and third windows opened.
    const QPoint first = scans[1].controller->window()->pos();
    const QPoint second = scans[2].controller->window()->pos();
    EXPECT_GT(second.x(), first.x());
    EXPECT_GT(second.y(), first.y());
}

// ---- Scan window ---------------------------------------------------------------------------

TEST_F(ShellTest, StoredTextsParseOnlyInTheirForms) {
    // An empty `rect` marks text that must be refused: a missing brace, a width of zero, a size
    // far too large, a letter for a number, or no space after the commas. Fractions are accepted
    // and rounded to the nearest whole number, so -5.4 becomes -5 and 20.6 becomes 21.
    struct Case {
        QString text;
        std::optional<QRect> rect;
    };
    for (const Case& entry :
         std::vector<Case>{{"{{10, 20}, {560, 410}}", QRect(10, 20, 560, 410)},
                           {"{{-5.4, 20.6}, {560, 410}}", QRect(-5, 21, 560, 410)},
                           {"{{10, 20}, {560, 410}", std::nullopt},
                           {"{{10, 20}, {0, 410}}", std::nullopt},
                           {"{{10, 20}, {99999999, 410}}", std::nullopt},
                           {"{{a, 20}, {560, 410}}", std::nullopt},
                           {"", std::nullopt},
                           {"{{10,20},{560,410}}", std::nullopt}}) {
        EXPECT_EQ(rectFromString(entry.text), entry.rect) << entry.text.toStdString();
    }
    EXPECT_EQ(sizeFromString("{560, 240}"), QSize(560, 240));
    EXPECT_EQ(sizeFromString("{560}"), std::nullopt);
    // Writing uses the same braces and spaces that reading insists on, so a stored frame can be
    // read back.
    EXPECT_EQ(stringFromRect(QRect(1, 2, 3, 4)), "{{1, 2}, {3, 4}}");
}

TEST_F(ShellTest, AMalformedOrOffScreenFrameIsIgnoredAndTheWindowCentered) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QString frame;
        bool restored;
    };
    // The third frame is well formed but lies far outside the screen, so it is refused for its
    // place and not for its form. The other two refused ones cannot be parsed.
    for (const Case& entry : std::vector<Case>{{"{{40, 50}, {600, 420}}", true},
                                               {"{{40, 50}, {600, 420", false},
                                               {"{{-90000, -90000}, {600, 420}}", false},
                                               {"garbage", false}}) {
        SCOPED_TRACE(entry.frame.toStdString());
        // The settings are written before the window is loaded, since the stored frame is applied
        // on loading.
        QSettings settings;
        settings.setValue(kQDMDisplayScanListKey, true);
        settings.setValue(kKVQScanWindowFrameKey, entry.frame);
        settings.setValue(kKVQScanWindowScrollViewSizeKey, "{600, 270}");
        // The controller is a temporary that is gone after this statement, so the geometry is kept
        // as a copy and not as a reference.
        const QRect frame = loadedScanWindow()->window()->geometry();
        if (entry.restored) {
            EXPECT_EQ(frame, QRect(40, 50, 600, 420));
        } else {
            // One pixel of play is allowed because the centre of a rectangle with an even side is
            // rounded to a whole pixel.
            EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
            EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
        }
    }
}

TEST_F(ShellTest, DisclosureKeepsTheTopEdgeAndTakesTheAnimationsDurations) {
    auto made = loadedScanWindow();
    KVQScanWindowController& window = *made;
    bool shift = false;
    // The window asks this function for the Shift key, so the test decides the answer without
    // sending key events.
    window.shiftHeld = [&] { return shift; };
    // First start: hidden and centered, the hidden window's pair blocking at 0.05 s each.
    const int gap = window.windowOffset().height();
    const int list = window.disclosedScrollViewFrame().height();
    EXPECT_FALSE(window.listShown());
    EXPECT_EQ(window.window()->height(), window.windowMinSizeConcealed().height());
    EXPECT_EQ(window.firstAnimation(), nullptr);
    window.window()->show();
    // Room below for the shown list on the small offscreen screen, which keeps windows inside.
    window.window()->move(20, 20);
    const QRect hidden = window.window()->geometry();
    struct Step {
        bool shift;
        int firstMs;
        int secondMs;
        int heightChange;
    };
    // The half second is shared in proportion to the distance each part covers. With an offset of
    // 100 and a list of 400 the parts would take 100 ms and 400 ms.
    const int shiftMs = static_cast<int>(std::lround(500.0 * gap / (gap + list)));
    const int listMs = static_cast<int>(std::lround(500.0 * list / (gap + list)));
    // Opening makes room first and then unfolds the list; closing runs the same two parts in
    // reverse order, so the durations change places. With Shift held both take ten times as long.
    for (const Step& step : std::vector<Step>{{false, shiftMs, listMs, gap + list},
                                              {false, listMs, shiftMs, -(gap + list)},
                                              {true, 10 * shiftMs, 10 * listMs, gap + list}}) {
        shift = step.shift;
        const QRect before = window.window()->geometry();
        window.disclosureButton()->click();
        ASSERT_NE(window.firstAnimation(), nullptr);
        EXPECT_EQ(window.firstAnimation()->duration(), step.firstMs);
        EXPECT_EQ(window.secondAnimation()->duration(), step.secondMs);
        if (step.shift) {
            // A click during the animation ends the pair at once and starts the other way.
            window.disclosureButton()->click();
            // The second click sent the window back, so it must end where this step began. The
            // remaining checks expect a changed height and are skipped for this step.
            ASSERT_TRUE(loop.runUntil(
                [&] {
                    return window.firstAnimation() == nullptr &&
                           window.secondAnimation() == nullptr;
                },
                30s));
            EXPECT_EQ(window.window()->geometry(), before);
            continue;
        }
        ASSERT_TRUE(loop.runUntil(
            [&] {
                return window.firstAnimation() == nullptr && window.secondAnimation() == nullptr;
            },
            30s));
        // The position of the top edge must stay while the height changes; the window grows and
        // shrinks at its lower edge.
        EXPECT_EQ(window.window()->geometry().y(), before.y());
        EXPECT_EQ(window.window()->height(), before.height() + step.heightChange);
    }
    // Opening, closing, and opening again with an immediate return add up to no change, so the
    // window is back at its first frame. The stored state must agree with that.
    EXPECT_EQ(window.window()->geometry(), hidden);
    EXPECT_FALSE(QSettings().value(kQDMDisplayScanListKey).toBool());
    EXPECT_EQ(rectFromString(QSettings().value(kKVQScanWindowFrameKey).toString()), hidden);
}

TEST_F(ShellTest, RemovalNamesJoinInQuotesWithAndBeforeTheLast) {
    using List = std::vector<std::pair<QString, QString>>;
    // The outermost quotes are left out because the message around the names supplies them. `Are
    // you sure you want to remove "` followed by `One" and "Two` and a closing quote reads
    // correctly.
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(List{{"One", "1"}}), "One");
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(List{{"One", "1"}, {"Two", "2"}}),
              "One\" and \"Two");
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(
                  List{{"One", "1"}, {"Two", "2"}, {"Three", "3"}}),
              "One\", \"Two\" and \"Three");
}

TEST_F(ShellTest, MidnightAndClockChangesReArmTheTimer) {
    auto made = loadedScanWindow();
    KVQScanWindowController& window = *made;
    auto nextMidnight = [](WallClock::TimePoint now) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        // The day may run past the end of the month; `mktime` carries it over, so day 32 of
        // January becomes 1 February.
        local.tm_mday += 1;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        // Lets `mktime` work out whether summer time applies on the new day. Adding 24 hours
        // instead would miss midnight on days that are 23 or 25 hours long.
        local.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&local));
    };
    ASSERT_EQ(window.midnightFireDate(), nextMidnight(clock->now()));
    // Passing midnight fires it and it is armed for the next one.
    const auto first = *window.midnightFireDate();
    clock->set(first + 1s);
    ASSERT_TRUE(loop.runUntil([&] { return window.midnightFireDate() != first; }, 10s));
    EXPECT_EQ(window.midnightFireDate(), nextMidnight(first + 1s));
    // Setting the clock back re-arms it for that day's midnight.
    clock->set(first - 72h);
    // With no change of summer time in between, 72 hours before a midnight is a midnight itself.
    // The timer is then due one day after that moment and no longer at the old, later date.
    ASSERT_TRUE(
        loop.runUntil([&] { return window.midnightFireDate() == nextMidnight(first - 72h); }, 10s));
}

TEST_F(ShellTest, RemovalConfirmsWithTheJoinedNamesAndTheKindOfScans) {
    auto made = loadedScanWindow();
    KVQScanWindowController& window = *made;
    auto make = [&](const std::string& name, std::uint32_t group) {
        auto scan = ClientScan::create();
        scan->setName(name);
        scan->setGroup(group);
        scan->setOwnerUID(::getuid());
        manager->addScan(scan);
        return scan;
    };
    make("Alpha", kit::QDMScanGroupUser);
    make("Beta", kit::QDMScanGroupUser);
    make("Delta", kit::QDMScanGroupUser);
    make("Gamma", kit::QDMScanGroupSystem);
    KVQScanListView& list = *window.scanListView();
    // Selects exactly the named scans. Each must still be in the manager and in the list, because
    // both lookups are used without a check.
    auto select = [&](const std::vector<std::string>& names) {
        list.deselectAllItems();
        for (const std::string& name : names) {
            list.selectItemAtIndex(
                *list.indexOfPanelWithScanIdentifier(manager->scanForName(name)->identifier()));
        }
    };
    // Asks the manager and not the list view, so it tells whether the scan itself is gone.
    auto listed = [&](const std::string& name) { return manager->scanForName(name) != nullptr; };
    struct Case {
        std::vector<std::string> selected;
        bool grant;
        AlertAnswer answer;
        QString message;
        QString informative;
        std::vector<std::string> gone;
    };
    // The second sentence depends on the selection: user scans only, a mixture ("some of these")
    // or system scans only. In the second row removal is confirmed but authorization refused, so
    // the user scans Beta and Delta stay as well. The third row cancels while ticking the
    // suppression box.
    const std::vector<Case> cases = {
        {{"Alpha"},
         true,
         {AlertReturn::Default, false},
         "Are you sure you want to remove \"Alpha\"?",
         "You can't undo this action.",
         {"Alpha"}},
        {{"Beta", "Delta", "Gamma"},
         false,
         {AlertReturn::Default, false},
         "Are you sure you want to remove \"Beta\", \"Delta\" and \"Gamma\"?",
         "This action requires authentication since some of these are system scans.",
         {}},
        {{"Gamma"},
         false,
         {AlertReturn::Alternate, true},
         "Are you sure you want to remove \"Gamma\"?",
         "This action requires authentication since these are system scans.",
         {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.message.toStdString());
        scanEnvironment.grant_ = entry.grant;
        select(entry.selected);
        dialogs->script(entry.answer);
        const std::size_t before = dialogs->shown().size();
        window.removeItems();
        ASSERT_EQ(dialogs->shown().size(), before + 1);
        EXPECT_EQ(dialogs->shown().back().title, entry.message);
        EXPECT_EQ(dialogs->shown().back().informativeText, entry.informative);
        EXPECT_EQ(dialogs->shown().back().defaultButton, "Remove Scan");
        // Gives a removal time to finish. It also lets a wrong removal come to light in the rows
        // where nothing may go.
        loop.runFor(50ms);
        for (const std::string& name : entry.selected) {
            const bool gone =
                std::find(entry.gone.begin(), entry.gone.end(), name) != entry.gone.end();
            EXPECT_EQ(listed(name), !gone) << name;
        }
    }
    // The suppression box was ticked: the next removal asks nothing.
    select({"Beta"});
    const std::size_t before = dialogs->shown().size();
    // The box counts although that dialog was cancelled. Authorization is still refused from the
    // last row, but Beta is a user scan and goes without it.
    window.removeItems();
    EXPECT_EQ(dialogs->shown().size(), before);
    EXPECT_FALSE(listed("Beta"));
}

TEST_F(ShellTest, ThePopOverLocksTheWindowAndHoldsScanListChangesUntilItCloses) {
    // Declared before the window controller, so it is destroyed after it and the controller does
    // not outlive the widget it was given.
    std::unique_ptr<QWidget> popover;
    auto made = loadedScanWindow([&](ScanWindowEnvironment& environment) {
        // The test keeps ownership and returns a bare pointer, so it can close the widget itself
        // later and see the window react.
        environment.makeSettingsWindow = [&](KVQScanViewController&,
                                             const std::vector<std::string>&, QWidget*, QRect) {
            popover = std::make_unique<QWidget>();
            popover->show();
            return popover.get();
        };
    });
    KVQScanWindowController& window = *made;
    window.window()->show();
    window.disclosureButton()->click();
    // The second animation is the last of the pair; once it is null the list is fully open and its
    // panels can be used.
    ASSERT_TRUE(loop.runUntil([&] { return window.secondAnimation() == nullptr; }, 30s));
    auto beta = ClientScan::create();
    beta->setName("Beta");
    beta->setGroup(kit::QDMScanGroupUser);
    manager->addScan(beta);
    KVQScanListView& list = *window.scanListView();
    list.selectItemAtIndex(*list.indexOfPanelWithScanIdentifier(beta->identifier()));
    EXPECT_TRUE(window.removeButton()->isEnabled());
    // Removal is blocked while a selected scan runs and allowed again when it stops, without a new
    // selection being made.
    setState(beta, 2, 5);
    EXPECT_FALSE(window.removeButton()->isEnabled()) << "a running scan is selected";
    setState(beta, 0);
    EXPECT_TRUE(window.removeButton()->isEnabled());

    window.showScanSettings();
    ASSERT_TRUE(window.settingsWindowVisible());
    EXPECT_FALSE(window.removeButton()->isEnabled());
    EXPECT_FALSE(window.windowShouldClose());
    EXPECT_FALSE(window.windowShouldZoom());
    EXPECT_FALSE(window.validateMenuItem("addItem:"));
    // Equal lower and upper limits pin the window to its present size, so it cannot be resized
    // under the open settings window.
    EXPECT_EQ(window.window()->minimumSize(), window.window()->size());
    EXPECT_EQ(window.window()->maximumSize(), window.window()->size());
    auto zeta = ClientScan::create();
    zeta->setName("Zeta");
    zeta->setGroup(kit::QDMScanGroupUser);
    manager->addScan(zeta);
    manager->removeScanWithIdentifier(beta->identifier());
    // One addition and one removal are waiting. The manager has already carried both out, so for
    // now the list shows Beta, which no longer exists there, and lacks Zeta.
    EXPECT_EQ(window.queuedNotifications().size(), 2u);
    EXPECT_TRUE(list.indexOfPanelWithScanIdentifier(beta->identifier()).has_value());
    EXPECT_FALSE(list.indexOfPanelWithScanIdentifier(zeta->identifier()).has_value());

    popover->close();
    // Closing is noticed while the loop runs. The held changes are applied by then, which the
    // following checks rely on.
    ASSERT_TRUE(loop.runUntil([&] { return !window.settingsWindowVisible(); }, 10s));
    EXPECT_FALSE(list.indexOfPanelWithScanIdentifier(beta->identifier()).has_value());
    EXPECT_TRUE(list.indexOfPanelWithScanIdentifier(zeta->identifier()).has_value());
    EXPECT_TRUE(window.queuedNotifications().empty());
    EXPECT_TRUE(window.windowShouldClose());
    // The limits return to those of the open list, as the list was disclosed before the settings
    // window appeared.
    EXPECT_EQ(window.window()->minimumSize(), window.windowMinSizeDisclosed());
}

// The default scan cannot be deleted; when it leaves the list for a moment (a reload), its view
// shows no panel until it is back.
TEST_F(ShellTest, TheDefaultScanStaysAndItsViewShowsNoneWhileItIsAway) {
    auto made = loadedScanWindow();
    KVQScanWindowController& window = *made;
    window.window()->show();
    KVQScanSingleView& single = *window.scanLocalDrivesView();
    const std::string identifier = kit::QDMScan::defaultScanIdentifier();
    ASSERT_TRUE(single.scanObject());

    // Starts as true so that the callback must really run and report false; otherwise a callback
    // that was never called would pass.
    bool removed = true;
    manager->removeObjectFromScansAtIndex(*manager->indexOfScanWithIdentifier(identifier),
                                          [&](bool done) { removed = done; });
    EXPECT_FALSE(removed);
    EXPECT_TRUE(manager->defaultScan());
    ASSERT_TRUE(single.scanObject());
    EXPECT_EQ(single.scanObject()->identifier(), identifier);

    manager->reloadUserScans();
    ASSERT_TRUE(single.scanObject());
    // Compares the objects themselves: the identifier stays the same across a reload, so it could
    // not tell a fresh scan from a stale one.
    EXPECT_EQ(single.scanObject(), manager->defaultScan()) << "the fresh default scan";
    ASSERT_NE(single.scanViewController(), nullptr);
    EXPECT_TRUE(single.scanViewController()->showSettings) << "its settings button still works";

    // The removal notice is posted by hand while the manager still has the scan. This shows the
    // view in the moment between removal and return without a real reload.
    notify::LocalNotificationCenter::defaultCenter().post(
        std::string(kKVQScanRemovedNotification), manager.get(),
        pl::Dictionary{{std::string(kScanIdentifierKey), identifier}});
    EXPECT_FALSE(single.scanObject());
    EXPECT_EQ(single.scanViewController(), nullptr);
    // Enabling and painting are exercised with no scan and no panel present; both have to get by
    // without them.
    single.setSingleEnabled(false);
    single.repaint();
}

TEST_F(ShellTest, TheActionsMenuOpensFourPixelsBelowItsButton) {
    auto made = loadedScanWindow();
    KVQScanWindowController& window = *made;
    window.window()->show();
    window.disclosureButton()->click();
    ASSERT_TRUE(loop.runUntil([&] { return window.secondAnimation() == nullptr; }, 30s));
    // Room below the button on the small offscreen screen, which keeps menus inside it.
    window.window()->move(20, 20);
    window.itemActions();
    ASSERT_TRUE(window.actionsMenu()->isVisible());
    // The button's lower left corner in screen coordinates. Menus are placed in those, while the
    // button's own position is relative to its parent.
    const QPoint corner =
        window.actionsButton()->mapToGlobal(QPoint(0, window.actionsButton()->height()));
    EXPECT_EQ(window.actionsMenu()->pos(), corner + QPoint(0, 4));
    window.actionsMenu()->hide();
}

TEST_F(ShellTest, MidnightClockAndTimeZoneChangesRefreshEveryPanel) {
    // The file exists before the window starts to watch it, so the later replacement is a change
    // and not a first appearance.
    std::filesystem::create_directories(root.path() + "/etc");
    std::ofstream(root.path() + "/etc/localtime") << "zone one";
    // A run on each day of the week gives each panel a next-run text that has to be refreshed when
    // the date or the clock changes.
    const kit::QDMScanSchedule daily{
        true,
        {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"},
        pl::Array{pl::Value("21:30")}};
    for (const char* name : {"Documents", "Downloads"}) {
        auto scan = ClientScan::create();
        scan->setName(name);
        scan->setGroup(kit::QDMScanGroupUser);
        scan->setSchedule(daily);
        manager->addScan(scan);
    }
    manager->defaultScan()->setSchedule(daily);
    auto made = loadedScanWindow(
        [](ScanWindowEnvironment& environment) { environment.watchTimeZone = true; });
    KVQScanWindowController& window = *made;
    std::vector<KVQScanViewController*> panels = {
        window.scanLocalDrivesView()->scanViewController()};
    for (std::size_t index = 0; index < window.scanListView()->panelCount(); ++index) {
        panels.push_back(window.scanListView()->panelAtIndex(index));
    }
    // The default scan's own view plus the two scans just added; the default scan does not appear
    // in the list as well.
    ASSERT_EQ(panels.size(), 3u);
    // Each refresh of a panel's next-run text asks its clock once.
    std::vector<int> refreshes(panels.size(), 0);
    // Each panel's clock is replaced by one that counts its calls and still returns the current
    // time. The panels exist already, so the refresh on loading is not counted.
    for (std::size_t index = 0; index < panels.size(); ++index) {
        panels[index]->now = [&refreshes, index] {
            ++refreshes[index];
            return QDateTime::currentDateTime();
        };
    }
    auto everyPanelRefreshed = [&](int times) {
        return std::all_of(refreshes.begin(), refreshes.end(),
                           [times](int count) { return count >= times; });
    };
    const auto midnight = *window.midnightFireDate();
    // Moves to one second past the armed time, whatever the clock showed before.
    clock->advance(midnight - clock->now() + 1s);
    ASSERT_TRUE(loop.runUntil([&] { return everyPanelRefreshed(1); }, 10s)) << "midnight";
    // The wait accepts more than one refresh; this check makes sure that midnight caused exactly
    // one in each panel.
    EXPECT_EQ(refreshes, std::vector<int>(panels.size(), 1));
    clock->set(clock->now() - 5h);
    ASSERT_TRUE(loop.runUntil([&] { return everyPanelRefreshed(2); }, 10s)) << "clock set";
    { std::ofstream(root.path() + "/etc/localtime.new") << "zone two"; }
    // The new file is completed and closed under another name first, then put in place in one
    // step. The watcher therefore does not meet a half-written file and has to notice a replaced
    // file, not just changed content.
    std::filesystem::rename(root.path() + "/etc/localtime.new", root.path() + "/etc/localtime");
    ASSERT_TRUE(loop.runUntil([&] { return everyPanelRefreshed(3); }, 10s)) << "zone changed";
}

// ---- Bus -----------------------------------------------------------------------------------

TEST_F(ShellTest, IntrospectionIsTheRepositorysInterface) {
    const QString xml = applicationInterfaceXml();
    // The text must begin with the interface element itself, with no XML declaration or enclosing
    // node in front of it.
    EXPECT_TRUE(xml.startsWith("<interface name=\"com.tavrel.AntiVirus.Application\">"));
    EXPECT_TRUE(xml.contains("<method name=\"ScanFinderItems\">"));
    EXPECT_TRUE(xml.contains("<method name=\"ScanUrl\">"));
    // Comments must not appear in the text handed out over the bus.
    EXPECT_FALSE(xml.contains("<!--"));
}

} // namespace
} // namespace tavrel::app
