// The tray icon controller against a fake tray item: its looks, status line and tooltip by
// on-access status and update state, the animations, the show/hide/query protocol, the menu's
// validation, the not-running panel, and the update monitor's opening.
#include "desktop/common/observed_notifications.h"
#include "desktop/testsupport/scripted_dialogs.h"
#include "platform/testsupport/testsupport.h"
#include "uiserver/menu_icon.h"
#include "uiserver/tests/fake_status_item_view.h"

#include <QAction>
#include <QMenu>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

// Drives the tray icon controller by calling its update methods directly and reading the result
// from a fake tray item, the status line and recorded callbacks. The fixture owns the view,
// preferences and shell that the controller works with, and start() builds a controller on them,
// so preferences carry over from one start to the next within a test. On-access status, update
// records, threat reports and scan answers arrive separately, and the tests check how they combine
// into one image and text. Animation ticks are made by hand with animateIcon(), so no test waits
// for time to pass.
GWStatusRecord menuRecord(std::int32_t state) {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.server.type = kGWServerPrimaryVendor;
    return r;
}

// Stands in for the rest of the agent. Each command adds a word to one list, so a test can check
// the order of calls as well as which were made.
struct RecordingShell : MenuIconShell {
    void scanLocalDrives() override { commands.push_back("scan"); }
    void displayApplicationPreferences() override { commands.push_back("preferences"); }
    void displayScanWindow() override { commands.push_back("scans"); }
    void displayQuarantineManager() override { commands.push_back("quarantine"); }
    void displayAboutPanel() override { commands.push_back("about"); }
    // Answers before it returns, so whatever the log item does with the path has happened when
    // trigger() comes back.
    void readLogFilePath(std::function<void(const std::string&)> answered) override {
        answered(log);
    }
    std::vector<std::string> commands;
    std::string log;
};

class MenuIconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dialogs = std::make_unique<app::testing::ScriptedDialogs>();
        // The plain pointer is taken before ownership moves to the shared service. It stays valid
        // until TearDown puts the previous service back, which destroys this one.
        dialogs_ = dialogs.get();
        previous_ = app::DialogService::setShared(std::move(dialogs));
    }
    void TearDown() override {
        // The controller goes first, while the dialog service it may use and the fixture members
        // it works with still exist.
        icon_.reset();
        app::DialogService::setShared(std::move(previous_));
    }
    MenuIconEnvironment environment() {
        MenuIconEnvironment environment = testing::quietEnvironment(view_, preferences_, shell_);
        // The name arrives as a view, so a string of its own is stored for comparing later.
        environment.post = [this](std::string_view name) { posted_.emplace_back(name); };
        environment.optionKeyHeld = [this] { return alt_; };
        environment.requestScanPoll = [this] { ++polls_; };
        environment.openLogFile = [this](const QString& path) { opened_ = path; };
        // Nobody serves the update socket here: the update items are disabled.
        environment.autoUpdate.socketPath = "/var/run/com.tavrel.dzr.ipc";
        return environment;
    }
    HandleMenuIcon& start() {
        // On a second call the new controller is built before the assignment destroys the old one,
        // so for a moment both exist on the same view. A test that needs the old one gone first
        // resets icon_ itself.
        icon_ = std::make_unique<HandleMenuIcon>(environment());
        return *icon_;
    }
    // Needs a controller, so start() must have run.
    QString statusLine() const { return icon_->statusMenuItem()->text(); }

    // Declared before preferences_, whose initializer asks it for the path. Members are built in
    // declaration order, so swapping them would use a root that does not exist yet.
    tavrel::testing::ScopedRoot root_;
    testing::FakeStatusItemView view_;
    AgentPreferences preferences_{QString::fromStdString(root_.path() + "/com.tavrel.ui.conf")};
    RecordingShell shell_;
    std::vector<std::string> posted_;
    bool alt_ = false;
    int polls_ = 0;
    QString opened_;
    app::testing::ScriptedDialogs* dialogs_ = nullptr;
    std::unique_ptr<app::DialogService> previous_;
    std::unique_ptr<HandleMenuIcon> icon_;
};

TEST_F(MenuIconTest, FirstStartShowsTheOffLookBeforeAnyStatus) {
    start();
    EXPECT_EQ(view_.created, 1);
    // No on-access status has arrived yet, and the controller must not claim protection it has not
    // heard of.
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));
    EXPECT_EQ(statusLine(), QStringLiteral("On-Access Scanning Is Disabled"));
    EXPECT_TRUE(view_.toolTip.isEmpty());
    EXPECT_EQ(posted_, std::vector<std::string>{std::string(app::kMenuIconShownNotification)});
    EXPECT_FALSE(icon_->statusMenuItem()->isEnabled());
}

// One row gives both inputs and the three things the user sees. On-access status 0 is on, while 1
// and 2 both give the disabled look.
struct LookCase {
    int onAccess;
    std::int32_t state;
    const char* image;
    const char* statusLine;
    const char* toolTip;
};

// The look, status line and tooltip for each on-access status and update state.
TEST_F(MenuIconTest, LooksByStatusAndUpdateState) {
    // All rows run on one controller, so each also starts from what the row before left. The
    // records have an empty URL, which is why some tooltips end in a space: state 7 gives "Could
    // not contact secondary file server " with no address after it.
    const LookCase cases[] = {
        {0, 0, "application", "Up To Date", "Tavrel Anti-Virus is up to date"},
        {1, 1, "application_disabled", "On-Access Scanning Is Disabled",
         "Tavrel Anti-Virus has been updated"},
        {2, 0, "application_disabled", "On-Access Scanning Is Disabled",
         "Tavrel Anti-Virus is up to date"},
        {0, 6, "error", "Failed To Download Update", "Could not contact primary server"},
        {1, 7, "error_disabled", "Failed To Download Update",
         "Could not contact secondary file server "},
        {0, 8, "error", "Could not update Tavrel Anti-Virus", "Could not update Tavrel Anti-Virus"},
        {0, 9, "error", "Failed To Download Update", "Could not check primary server"},
        {0, 10, "error", "Failed To Download Update", "Could not contact primary file server "},
        {0, 12, "error", "Update Has Been Cancelled", "Update has been cancelled"},
        {0, 13, "application", "AutoUpdate Is Not Running", ""},
        {0, 14, "error", "AutoUpdate Is Not Running", "Tavrel AutoUpdate is not running"},
        {0, 15, "application", "AutoUpdate Is Not Configured",
         "Tavrel AutoUpdate is not configured"},
        {0, 17, "application", "", ""},
    };
    start();
    for (const LookCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.onAccess << "/" << c.state);
        // Both values go in before anything is checked, because the image combines them. State 6
        // with status 0 gives "error", while state 7 with status 1 gives "error_disabled".
        icon_->updateVGStatus(c.onAccess);
        icon_->updateGWStatus(menuRecord(c.state));
        EXPECT_EQ(view_.image, QString::fromUtf8(c.image));
        EXPECT_EQ(statusLine(), QString::fromUtf8(c.statusLine));
        EXPECT_EQ(view_.toolTip, QString::fromUtf8(c.toolTip));
        EXPECT_FALSE(icon_->isAnimating());
    }
    // The panel came once, for status 2.
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].title, QStringLiteral("Tavrel Anti-Virus Error"));
    EXPECT_EQ(dialogs_->shown()[0].informativeText,
              QStringLiteral("Tavrel Anti-Virus is not running"));
}

TEST_F(MenuIconTest, UpdateAnimationRunsThroughStopsAndEnds) {
    start();
    icon_->updateVGStatus(0);
    // These are the states that count as a running update. They all show the same frames, and only
    // state 11 has a status line of its own.
    for (std::int32_t state : {2, 3, 4, 5, 11, 16}) {
        SCOPED_TRACE(state);
        icon_->updateGWStatus(menuRecord(state));
        EXPECT_TRUE(icon_->isAnimating());
        EXPECT_TRUE(view_.image.startsWith(QStringLiteral("updating")));
        EXPECT_EQ(statusLine(), state == 11 ? QStringLiteral("Cancelling update\u2026")
                                            : QStringLiteral("Updating\u2026"));
    }
    // A stop of the daemon during the run: the animation goes on.
    icon_->updateGWStatus(menuRecord(kGWStateStopped));
    EXPECT_TRUE(icon_->isAnimating());
    // Frames advance one per tick, 01 to 15 and round again.
    const int phase = icon_->animationPhase();
    // The phase counts from 0 and the frame names from 01. From phase 0 a tick gives phase 1 and
    // "updating02", and from phase 14 it gives 15, where 15 % 15 + 1 brings back "updating01".
    icon_->animateIcon();
    EXPECT_EQ(icon_->animationPhase(), phase + 1);
    EXPECT_EQ(view_.image,
              QStringLiteral("updating%1").arg((phase + 1) % 15 + 1, 2, 10, QLatin1Char('0')));
    icon_->updateGWStatus(menuRecord(kGWStateUpToDate));
    EXPECT_FALSE(icon_->isAnimating());
    // A phase of -1 means that no animation runs.
    EXPECT_EQ(icon_->animationPhase(), -1);
    EXPECT_EQ(view_.image, QStringLiteral("application"));
}

// An update while a scan runs shows the updating frames and the update's status line.
TEST_F(MenuIconTest, ScanAnimationAndUpdateTogether) {
    start();
    icon_->updateVGStatus(0);
    // The first flag says that a scan is running. The first scanning frame appears at once,
    // without waiting for a tick.
    icon_->scanAnswers({true, false});
    EXPECT_TRUE(icon_->isAnimating());
    EXPECT_EQ(view_.image, QStringLiteral("scanning01"));
    EXPECT_EQ(statusLine(), QStringLiteral("Scanning"));
    icon_->updateGWStatus(menuRecord(kGWStateDownloading));
    // The update takes over the frames of an animation already running, and the image is checked
    // after one tick.
    icon_->animateIcon();
    EXPECT_TRUE(view_.image.startsWith(QStringLiteral("updating")));
    EXPECT_EQ(statusLine(), QStringLiteral("Updating\u2026"));
    // The end of the update alone must not stop the animation, which ends only when the scan's
    // answer below says that it is over too.
    icon_->updateGWStatus(menuRecord(kGWStateUpToDate));
    EXPECT_TRUE(icon_->isAnimating()); // the scan still runs
    icon_->scanAnswers({false, false});
    EXPECT_FALSE(icon_->isAnimating());
    EXPECT_EQ(view_.image, QStringLiteral("application"));
}

TEST_F(MenuIconTest, ThreatLookLastsUntilTheNextChange) {
    start();
    icon_->updateVGStatus(0);
    // The alert look is not kept as a lasting state. Each block below raises it again and shows a
    // different event replacing it: an on-access change, an animation tick and an update error.
    icon_->updateThreatStatus(true);
    EXPECT_EQ(view_.image, QStringLiteral("alert"));
    EXPECT_EQ(statusLine(), QStringLiteral("Virus Detected"));
    icon_->updateVGStatus(1);
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));
    icon_->updateThreatStatus(true);
    icon_->animateIcon(); // a tick replaces it as well
    EXPECT_EQ(view_.image, QStringLiteral("application_disabled"));
    icon_->updateThreatStatus(true);
    icon_->updateGWStatus(menuRecord(kGWStateDownloadError)); // and the error look
    EXPECT_EQ(view_.image, QStringLiteral("error_disabled"));
}

// State 14 twice in a row with the monitor closed: the second leaves the tooltip and line alone.
TEST_F(MenuIconTest, RepeatedNotRunningLeavesTooltipAlone) {
    start();
    icon_->updateGWStatus(menuRecord(kGWStateUnknown));
    // The markers replace what the first record wrote. If the second record wrote the texts again,
    // even with the same words, the markers would be gone.
    view_.toolTip = QStringLiteral("marker");
    icon_->statusMenuItem()->setText(QStringLiteral("marker"));
    icon_->updateGWStatus(menuRecord(kGWStateUnknown));
    EXPECT_EQ(view_.toolTip, QStringLiteral("marker"));
    EXPECT_EQ(statusLine(), QStringLiteral("marker"));
}

TEST_F(MenuIconTest, ShowHideAndQuery) {
    start();
    // Drops the notification that the start posted, so the list below holds only what these calls
    // post.
    posted_.clear();
    icon_->hideIcon();
    icon_->queryIcon();
    EXPECT_FALSE(view_.exists);
    EXPECT_EQ(preferences_.boolForKey(kDisplayMenuIconKey), false);
    icon_->showIcon();
    icon_->showIcon();
    // The second showIcon() finds the icon already there and creates nothing, yet it still posts a
    // notification.
    EXPECT_EQ(view_.created, 2); // the start's and one more
    EXPECT_TRUE(view_.exists);
    icon_->queryIcon();
    const std::string hidden(app::kMenuIconHiddenNotification);
    const std::string shown(app::kMenuIconShownNotification);
    // One entry for each call: hide, query, show, show, query. A query answers with the present
    // state and changes nothing.
    EXPECT_EQ(posted_, (std::vector<std::string>{hidden, hidden, shown, shown, shown}));
    EXPECT_EQ(preferences_.boolForKey(kDisplayMenuIconKey), true);
    // A start with the icon hidden by the user keeps it hidden.
    icon_->hideIcon();
    posted_.clear();
    view_.created = 0;
    // The new controller reads the hidden setting that hideIcon() stored in the shared
    // preferences. It creates no tray item but still announces the hidden state.
    start();
    EXPECT_EQ(view_.created, 0);
    EXPECT_EQ(posted_, std::vector<std::string>{hidden});
    EXPECT_FALSE(icon_->isIconDisplayed());
    icon_->updateGWStatus(menuRecord(kGWStateDownloading)); // no animation while hidden
    EXPECT_FALSE(icon_->isAnimating());
}

TEST_F(MenuIconTest, MenuItemsAndValidation) {
    start();
    QMenu* menu = icon_->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(view_.menu, menu);
    QStringList titles;
    for (QAction* action : menu->actions()) {
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    // The first entry is skipped because it is the status line, whose text depends on the current
    // status.
    EXPECT_EQ(titles.mid(1),
              (QStringList{"-", "Update Now", "Cancel Update", "Show AutoUpdate Window",
                           "Show Tavrel Anti-Virus Log\u2026", "-", "Scan This Computer", "-",
                           "Open Scans\u2026", "Open Preferences\u2026",
                           "Open Quarantine Manager\u2026", "-", "About Tavrel Anti-Virus"}));
    for (bool alt : {false, true}) {
        SCOPED_TRACE(alt);
        alt_ = alt;
        // Each validation must ask for exactly one scan poll, so the count is taken again on every
        // pass.
        const int polls = polls_;
        icon_->validateMenuItems();
        EXPECT_EQ(icon_->showLogItem()->isVisible(), alt);
        EXPECT_EQ(polls_, polls + 1);
        EXPECT_FALSE(icon_->updateItem()->isEnabled()); // no update daemon here
        EXPECT_FALSE(icon_->cancelItem()->isEnabled());
        EXPECT_TRUE(icon_->scanThisMacItem()->isEnabled());
    }
    // With a scan running, the item that starts one is disabled. It stays so for the rest of the
    // test, which is why "scan" is missing from the commands at the end.
    icon_->scanAnswers({true, true});
    icon_->validateMenuItems();
    EXPECT_FALSE(icon_->scanThisMacItem()->isEnabled());
    // A log that could run is not handed to the desktop.
    shell_.log = root_.path() + "/product.log";
    std::ofstream(shell_.log) << "log\n";
    ::chmod(shell_.log.c_str(), 0755);
    // The key still counts as held from the loop's last pass, so the log item is visible and the
    // trigger reaches its handler. Only the file's execute bits, from mode 0755, keep it from
    // being opened.
    icon_->showLogItem()->trigger();
    EXPECT_TRUE(opened_.isEmpty());
    ::chmod(shell_.log.c_str(), 0644);
    // The actions reach the shell.
    for (QAction* action : menu->actions()) {
        // Skips the window item, which would open the monitor instead of calling the shell. The
        // log item is among those triggered, and with mode 0644 its path is now handed over.
        if (!action->isSeparator() && action->isEnabled() &&
            action->text() != QStringLiteral("Show AutoUpdate Window") &&
            action->text() != QStringLiteral("Update Now")) {
            action->trigger();
        }
    }
    EXPECT_EQ(shell_.commands,
              (std::vector<std::string>{"scans", "preferences", "quarantine", "about"}));
    EXPECT_EQ(opened_, QString::fromStdString(shell_.log));
}

// While the not-running panel is open, status deliveries wait (Qt serves queued calls inside a
// modal loop): nothing changes under the panel, and a second loss cannot open a second panel.
TEST_F(MenuIconTest, NotRunningPanelHoldsTheHandOff) {
    // Stands in for the main loop's queue, so the test decides when a posted delivery runs.
    std::vector<std::function<void()>> queue;
    const auto runQueue = [&] {
        // The tasks are moved out before they run. A task that posts more, or that runs the queue
        // again from inside the panel, then works on a fresh list and not on the one being looped
        // over. The clear() is needed because a moved-from vector has no guaranteed contents.
        auto tasks = std::move(queue);
        queue.clear();
        for (auto& task : tasks) {
            task();
        }
    };
    StatusHandOff handOff(
        [&](std::function<void()> task) {
            queue.push_back(std::move(task));
            return true;
        },
        nullptr);
    // Imitates a modal panel by calling back into the test before runModal returns, as a nested
    // event loop would. The callback must be set before a panel opens, since calling an empty
    // std::function throws.
    struct PanelDialogs : app::DialogService {
        app::AlertAnswer runModal(const app::AlertSpec&) override {
            ++panels;
            during();
            return {};
        }
        void beginSheet(QWidget*, const app::AlertSpec&,
                        std::function<void(app::AlertAnswer)>) override {}
        std::function<void()> during;
        int panels = 0;
    };
    auto dialogs = std::make_unique<PanelDialogs>();
    PanelDialogs& panel = *dialogs;
    // Keeps the service that SetUp installed, so that it can be put back at the end and TearDown
    // finds what it expects.
    auto scripted = app::DialogService::setShared(std::move(dialogs));
    MenuIconEnvironment withHandOff = environment();
    withHandOff.handOff = &handOff;
    icon_ = std::make_unique<HandleMenuIcon>(withHandOff);
    handOff.setReceiver(icon_.get());
    QString imageUnderPanel;
    // Three values arrive while the panel is open. If deliveries were not held, the second would
    // open another panel inside this one and the third would change the image.
    panel.during = [&] {
        handOff.publishVGStatus(kOnAccessOn);
        handOff.publishVGStatus(kOnAccessNotRunning);
        handOff.publishVGStatus(kOnAccessOn);
        runQueue(); // the modal loop's turn
        // Taken while the panel is still open. Afterwards the image has moved on and could not
        // show whether the delivery had waited.
        imageUnderPanel = view_.image;
    };
    handOff.publishVGStatus(kOnAccessNotRunning);
    runQueue();
    EXPECT_EQ(panel.panels, 1);
    EXPECT_EQ(imageUnderPanel, QStringLiteral("application_disabled"));
    // Only the latest of the three values counts. The second "not running" has been overtaken by
    // "on", so the panel count stays at 1 and the normal look returns.
    runQueue(); // after the panel: the latest value
    EXPECT_EQ(panel.panels, 1);
    EXPECT_EQ(view_.image, QStringLiteral("application"));
    // The controller was given a pointer to handOff, a local that ends with this function and so
    // before TearDown. It must be destroyed here.
    icon_.reset();
    app::DialogService::setShared(std::move(scripted));
}

TEST_F(MenuIconTest, MonitorOpensWithStoredFrameAndTheLastRecord) {
    start();
    GWStatusRecord downloading = menuRecord(kGWStateDownloading);
    downloading.information.download.total = 2'500'000;
    downloading.information.download.current = 1'250'000;
    // No window exists to show this record, so the controller has to keep it for the first
    // opening.
    icon_->updateGWStatus(downloading); // before the window exists
    preferences_.setValue(kGWMonitorXKey, 40.0);
    preferences_.setValue(kGWMonitorYKey, 60.0);
    preferences_.setValue(kGWMonitorWidthKey, 500.0);
    icon_->showAUWindow();
    ASSERT_NE(icon_->monitor(), nullptr);
    EXPECT_TRUE(icon_->isGWMonitorDisplayed());
    EXPECT_EQ(icon_->monitorItem()->text(), QStringLiteral("Hide AutoUpdate Window"));
    // The sizes are divided by 1024 * 1024: 1,250,000 bytes are about 1.19 and 2,500,000 about
    // 2.38, shown as 1.2 and 2.4.
    EXPECT_EQ(icon_->monitor()->infoText(), QStringLiteral("Downloaded: 1.2 of 2.4M"));
    EXPECT_EQ(icon_->monitor()->width(), 500);
    EXPECT_EQ(icon_->monitor()->pos(), QPoint(40, 60));
    icon_->openGWMonitor(true); // the menu item toggles it closed
    EXPECT_FALSE(icon_->isGWMonitorDisplayed());
    EXPECT_EQ(icon_->monitorItem()->text(), QStringLiteral("Show AutoUpdate Window"));
    // While closed the monitor is not updated; the next opening shows the last record.
    icon_->updateGWStatus(menuRecord(kGWStateUpToDate));
    // Changed while the window is closed, to show that the stored frame is read again at every
    // opening and not only at the first.
    preferences_.setValue(kGWMonitorWidthKey, 450.0);
    icon_->openGWMonitor(true);
    EXPECT_EQ(icon_->monitor()->statusText(), QStringLiteral("Tavrel Anti-Virus is up to date"));
    EXPECT_EQ(icon_->monitor()->width(), 450);
}

// A quit for an upgrade with the monitor open reopens it once at the next start.
TEST_F(MenuIconTest, MonitorReopensOnceAfterAnUpgrade) {
    // Both settings are written before the start, since the controller acts on them while it is
    // being built.
    preferences_.setValue(kQuitForUpdateKey, true);
    preferences_.setValue(kDisplayGWMonitorKey, true);
    start();
    EXPECT_TRUE(icon_->isGWMonitorDisplayed());
    EXPECT_EQ(preferences_.boolForKey(kQuitForUpdateKey), false);
    // The old controller and its monitor are gone before the next start. The monitor then stays
    // closed because the first start has already cleared the upgrade setting.
    icon_.reset();
    start();
    EXPECT_FALSE(icon_->isGWMonitorDisplayed());
}

} // namespace
} // namespace tavrel::uiserver
