// The shell, the scan window and the Finder-item scan windows, offscreen on a private bus,
// without daemons: the scan model runs on the scans' test environment, dialogs are scripted.
#include "app/common/qt/artwork.h"
#include "app/quarantine/quarantine_window.h"
#include "app/scans/tests/scan_test_environment.h"
#include "app/shell/application_bus.h"
#include "app/shell/application_defaults.h"
#include "app/shell/application_delegate.h"
#include "app/shell/preferences_hooks.h"
#include "app/testsupport/scripted_dialogs.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_keys.h"
#include "platform/paths/paths.h"
#include "platform/security/authorization.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

namespace kit = scankit;

void setState(const ScanPtr& scan, std::uint32_t state, std::uint64_t remaining = 0) {
    scan->setValueForKey(kit::QDMScanFilesRemainingKey, remaining);
    scan->setValueForKey(kit::QDMScanExecutionStateKey, state);
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings().clear();
        registerApplicationDefaults();
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        manager = std::make_unique<KVQScanManager>(scanEnvironment.environment());
        manager->loadAll();
    }
    void TearDown() override {
        delegate.reset();
        manager.reset();
        DialogService::setShared(nullptr);
        QSettings().clear();
    }

    ApplicationEnvironment applicationEnvironment() {
        ApplicationEnvironment environment;
        environment.scanManager = [this]() -> KVQScanManager& { return *manager; };
        environment.makeQuarantineManager = [this] {
            return std::make_unique<QDMQuarantineManagerController>(
                loop, quarantineConnection, security::authorizationBackend());
        };
        environment.makeSettingsClient = [](std::weak_ptr<KVQGlobalSettingsClientDelegate> d) {
            return KVQGlobalSettingsClient::commonSettingsClientWithDelegate(std::move(d));
        };
        environment.center = &center;
        environment.uid = ::getuid();
        environment.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        environment.terminate = [this] { ++terminations; };
        environment.scanWindow.clock = clock;
        environment.scanWindow.watchTimeZone = false;
        return environment;
    }
    void launch() {
        delegate = std::make_shared<KVQApplicationDelegate>(applicationEnvironment());
        delegate->applicationDidFinishLaunching();
    }
    std::vector<QString> titles() const {
        std::vector<QString> shown;
        for (const auto& alert : dialogs->shown()) {
            shown.push_back(alert.title);
        }
        return shown;
    }

    tavrel::testing::ScopedTempDir root;
    tavrel::testing::ScopedEnv rootPrefix{"TAVREL_ROOT", root.path().c_str()};
    RunLoop loop;
    notify::DistributedNotificationCenter center{loop};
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

TEST_F(ShellTest, QuitAsksAboutRunningFinderItemScansAsTheTableSays) {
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
            setState(delegate->contextualScans().back().scan, 1);
        }
        const std::size_t before = dialogs->shown().size();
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
        delegate.reset();
        dialogs->script({}); // drop an unused answer
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
    }
}

TEST_F(ShellTest, QuitNamesAreTakenOnlyFromRoot) {
    // The plain user's helper reaches the notification folder under the root prefix.
    ::chmod(root.path().c_str(), 0755);
    launch();
    // The plain user's forced quit comes first; root's plain quit after it on the same socket.
    const auto plain = tavrel::testing::runProgram(
        {TAVREL_NOTIFY_HELPER, "post", "--uid", "65534", "com.tavrel.gui.quit.force"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    const auto plainQuit = tavrel::testing::runProgram(
        {TAVREL_NOTIFY_HELPER, "post", "--uid", "65534", "com.tavrel.gui.quit"});
    ASSERT_EQ(plainQuit.status, 0) << plainQuit.errors;
    const auto rootQuit = tavrel::testing::runProgram(
        {TAVREL_NOTIFY_HELPER, "post", "--uid", "0", "com.tavrel.gui.quit.force"});
    ASSERT_EQ(rootQuit.status, 0) << rootQuit.errors;
    ASSERT_TRUE(loop.runUntil([&] { return terminations > 0; }, 30s));
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(delegate->forceQuit());
}

TEST_F(ShellTest, MenusValidateByAction) {
    launch();
    struct Case {
        const char* action;
        bool enabled;
    };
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
    delegate->validateMenuItem("startOrCancelFullScan:", fullScan);
    EXPECT_EQ(fullScan->text(), "Scan This Mac");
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
    EXPECT_FALSE(delegate->validateMenuItem("updateNow:"));
    answer = true;
    EXPECT_TRUE(delegate->validateMenuItem("cancelUpdate:"));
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
    std::filesystem::create_directories(paths::resolve(paths::kProductDir));
    const auto configDaemon = tavrel::testing::ChildProcess::start({TAVREL_CONFIGD_PATH});
    ASSERT_NE(configDaemon, nullptr);
    // Serving before the launch: the delegate connects as it starts. Looked at every 20 ms.
    const Timer poll = loop.addRepeatingTimer(20ms, [] {});
    ASSERT_TRUE(
        loop.runUntil([] { return KVQPreferencesWindow::configurationServiceAnswers(); }, 30s));
    launch();
    ASSERT_TRUE(delegate->configDIsAlive());
    const auto owner = makePreferencesWindowOwner(loop, std::make_shared<Granted>(), delegate);
    plugInPreferencesWindow(*delegate, *owner);
    EXPECT_TRUE(delegate->validateMenuItem("showPreferencesWindow:"));

    delegate->menuAction("showPreferencesWindow:")->trigger();
    ASSERT_NE(owner->window(), nullptr);
    EXPECT_TRUE(owner->window()->window()->isVisible());
    EXPECT_EQ(owner->window()->window()->windowTitle(), "On-access Scanning");
    EXPECT_EQ(delegate->hooks().preferencesToolbarSelection(), "com.tavrel.OnAccess");
    ASSERT_TRUE(
        loop.runUntil([&] { return delegate->hooks().preferencesVisibleAndAuthorized(); }, 30s));
    EXPECT_TRUE(dialogs->shown().empty());

    KVQPreferencesWindow* first = owner->window();
    delegate->menuAction("showPreferencesWindow:")->trigger();
    EXPECT_EQ(owner->window(), first) << "one window, refreshed";
    delegate->hooks() = {};
}

TEST_F(ShellTest, BadgeDrawsTheWarningOnTheIconsLowerRightQuarterAndCountsInTheTitle) {
    launch();
    const QImage plain = artworkNamed(QStringLiteral("Tavrel Anti-Virus")).pixmap(128).toImage();
    const QImage badged = delegate->threatDockImage().pixmap(128).toImage();
    EXPECT_EQ(plain.copy(0, 0, 64, 64), badged.copy(0, 0, 64, 64));
    EXPECT_NE(plain.copy(64, 64, 64, 64), badged.copy(64, 64, 64, 64));
    delegate->setBadgeOnDockIcon(true);
    EXPECT_EQ(delegate->scanWindowController()->window()->windowIcon().cacheKey(),
              delegate->threatDockImage().cacheKey());
    delegate->scanWindowController()->setBadgeCount(1234);
    EXPECT_EQ(delegate->scanWindowController()->window()->windowTitle(),
              "Tavrel Anti-Virus (1,234)");
    ASSERT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_FALSE(delegate->badgeShown());
    EXPECT_EQ(delegate->scanWindowController()->window()->windowTitle(), "Tavrel Anti-Virus");
}

TEST_F(ShellTest, EngineEventsAlertAsTheirSeverityAsks) {
    launch();
    auto& local = notify::LocalNotificationCenter::defaultCenter();
    pl::Dictionary old{
        {std::string(kit::QDMEventSeverity), std::string(kit::QDMEventSeverityErrorNotifyingUser)}};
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
    EXPECT_EQ(texts, (std::vector<QString>{
                         "Virus data is out of date. Please update Tavrel Anti-Virus.",
                         "Unable to initialize threat detection engine: virus data missing or "
                         "unusable.",
                         "Unable to initialize threat detection engine: virus data missing or "
                         "unusable."}));
}

// ---- Logs ----------------------------------------------------------------------------------

TEST_F(ShellTest, OnlyAPlainNonExecutableLogIsHandedToTheDesktop) {
    launch();
    const std::string folder = root.path();
    auto write = [](const std::string& path, mode_t mode) {
        std::ofstream(path) << "text\n";
        ::chmod(path.c_str(), mode);
    };
    write(folder + "/scan.log", 0644);
    write(folder + "/run.sh", 0755);
    write(folder + "/launcher.desktop", 0744);
    ::symlink((folder + "/scan.log").c_str(), (folder + "/link.log").c_str());
    ::mkfifo((folder + "/fifo.log").c_str(), 0644);
    struct Case {
        std::string path;
        bool opens;
    };
    const std::vector<Case> cases = {
        {folder + "/scan.log", true},          {folder + "/run.sh", false},
        {folder + "/launcher.desktop", false}, {folder + "/link.log", false},
        {folder + "/fifo.log", false},         {folder, false},
        {folder + "/missing.log", false}};
    delegate->applicationOpenFiles({folder + "/scan.log"});
    QDMContextualScanController& window = *delegate->contextualScans().back().controller;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.path);
        opened.clear();
        const std::size_t before = dialogs->shown().size();
        window.scan()->setValueForKey(kit::QDMScanLastLogKey, entry.path);
        window.showLog();
        EXPECT_EQ(opened.size(), entry.opens ? 1u : 0u);
        EXPECT_EQ(dialogs->shown().size() - before, entry.opens ? 0u : 1u);
        if (!entry.opens && dialogs->shown().size() > before) {
            EXPECT_EQ(dialogs->shown().back().title, "Error opening log file");
        }
    }
}

// ---- Finder-item scans ---------------------------------------------------------------------

TEST_F(ShellTest, FinderItemTitleNamesTheFirstItemAndCountsTheRest) {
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
    options[std::string(kit::QDMScanArchivesKey)] = false;
    auto configuration = std::make_shared<kit::QDMScanConfiguration>(options);
    configuration->setExclusionItems({kit::QDMExclusionItem("/Users/Shared/")});
    base->setConfiguration(configuration);
    const ScanPtr scan = makeFinderItemScan({"/x/one", "/x/two"}, base);
    EXPECT_FALSE(scan->configuration()->scanArchives());
    EXPECT_EQ(scan->configuration()->countOfExclusionItems(), 0u);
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
    setState(scan, 1, 0);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Calculating...");
    EXPECT_TRUE(window.stopButton()->isEnabled());
    setState(scan, 1, 1234567);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Counting Items: 1,234,567");
    setState(scan, 2, 1200);
    EXPECT_EQ(window.itemsRemainingField()->text(), "Items remaining: 1,200");
    scan->setValueForKey(kit::QDMScanThreatsKey, std::uint64_t{1});
    EXPECT_EQ(window.threatsField()->text(), "One threat found");
    EXPECT_TRUE(window.threatsField()->font().bold());
    setState(scan, 0, 0);
    EXPECT_TRUE(window.progressBar()->isHidden());
    EXPECT_FALSE(window.quarantineManagerButton()->isHidden());
    EXPECT_FALSE(window.stopButton()->isEnabled());
}

TEST_F(ShellTest, ClosingARunningFinderItemScanAsksToStopOrContinue) {
    launch();
    for (AlertReturn answer : {AlertReturn::Alternate, AlertReturn::Default}) {
        delegate->applicationOpenFiles({root.path() + "/item"});
        QDMContextualScanController& window = *delegate->contextualScans().back().controller;
        window.window()->show();
        setState(window.scan(), 2, 10);
        dialogs->script({answer, false});
        window.window()->close();
        EXPECT_EQ(dialogs->shown().back().title, "Finder item scan still running");
        EXPECT_EQ(window.window()->isVisible(), answer == AlertReturn::Alternate);
        EXPECT_EQ(window.cancelled(), answer == AlertReturn::Default);
    }
}

TEST_F(ShellTest, ServicesScanFileUrlsAndRefuseOthers) {
    std::vector<std::vector<std::string>> calls;
    QDMServicesProvider provider(
        [&](const std::vector<std::string>& paths) { calls.push_back(paths); });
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
    const QPoint first = scans[1].controller->window()->pos();
    const QPoint second = scans[2].controller->window()->pos();
    EXPECT_GT(second.x(), first.x());
    EXPECT_GT(second.y(), first.y());
}

// ---- Scan window ---------------------------------------------------------------------------

TEST_F(ShellTest, StoredTextsParseOnlyInTheirForms) {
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
    EXPECT_EQ(stringFromRect(QRect(1, 2, 3, 4)), "{{1, 2}, {3, 4}}");
}

TEST_F(ShellTest, AMalformedOrOffScreenFrameIsIgnoredAndTheWindowCentered) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QString frame;
        bool restored;
    };
    for (const Case& entry : std::vector<Case>{{"{{40, 50}, {600, 420}}", true},
                                               {"{{40, 50}, {600, 420", false},
                                               {"{{-90000, -90000}, {600, 420}}", false},
                                               {"garbage", false}}) {
        SCOPED_TRACE(entry.frame.toStdString());
        QSettings settings;
        settings.setValue(kQDMDisplayScanListKey, true);
        settings.setValue(kKVQScanWindowFrameKey, entry.frame);
        settings.setValue(kKVQScanWindowScrollViewSizeKey, "{600, 270}");
        ScanWindowEnvironment environment;
        environment.clock = clock;
        environment.watchTimeZone = false;
        KVQScanWindowController window(*manager, environment);
        window.windowDidLoad();
        const QRect frame = window.window()->geometry();
        if (entry.restored) {
            EXPECT_EQ(frame, QRect(40, 50, 600, 420));
        } else {
            EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
            EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
        }
    }
}

TEST_F(ShellTest, DisclosureKeepsTheTopEdgeAndTakesTheAnimationsDurations) {
    ScanWindowEnvironment environment;
    environment.clock = clock;
    environment.watchTimeZone = false;
    KVQScanWindowController window(*manager, environment);
    bool shift = false;
    window.shiftHeld = [&] { return shift; };
    window.windowDidLoad();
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
    const int shiftMs = static_cast<int>(std::lround(500.0 * gap / (gap + list)));
    const int listMs = static_cast<int>(std::lround(500.0 * list / (gap + list)));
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
        EXPECT_EQ(window.window()->geometry().y(), before.y());
        EXPECT_EQ(window.window()->height(), before.height() + step.heightChange);
    }
    EXPECT_EQ(window.window()->geometry(), hidden);
    EXPECT_FALSE(QSettings().value(kQDMDisplayScanListKey).toBool());
    EXPECT_EQ(rectFromString(QSettings().value(kKVQScanWindowFrameKey).toString()), hidden);
}

TEST_F(ShellTest, RemovalNamesJoinInQuotesWithAndBeforeTheLast) {
    using List = std::vector<std::pair<QString, QString>>;
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(List{{"One", "1"}}), "One");
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(List{{"One", "1"}, {"Two", "2"}}),
              "One\" and \"Two");
    EXPECT_EQ(KVQScanWindowController::scanNamesStringWithList(
                  List{{"One", "1"}, {"Two", "2"}, {"Three", "3"}}),
              "One\", \"Two\" and \"Three");
}

TEST_F(ShellTest, MidnightAndClockChangesReArmTheTimer) {
    ScanWindowEnvironment environment;
    environment.clock = clock;
    environment.watchTimeZone = false;
    KVQScanWindowController window(*manager, environment);
    window.windowDidLoad();
    auto nextMidnight = [](WallClock::TimePoint now) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        local.tm_mday += 1;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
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
    ASSERT_TRUE(
        loop.runUntil([&] { return window.midnightFireDate() == nextMidnight(first - 72h); }, 10s));
}

// ---- Bus -----------------------------------------------------------------------------------

TEST_F(ShellTest, IntrospectionIsTheRepositorysInterface) {
    const QString xml = applicationInterfaceXml();
    EXPECT_TRUE(xml.startsWith("<interface name=\"com.tavrel.AntiVirus.Application\">"));
    EXPECT_TRUE(xml.contains("<method name=\"ScanFinderItems\">"));
    EXPECT_TRUE(xml.contains("<method name=\"ScanUrl\">"));
    EXPECT_FALSE(xml.contains("<!--"));
}

} // namespace
} // namespace tavrel::app
