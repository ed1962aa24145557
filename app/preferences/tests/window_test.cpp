// The preferences window: which pane opens, the toolbar, resizing, vetoes, the lock, the
// configuration service's loss and return, and restore defaults.
#include "app/preferences/logging_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/preferences/tests/preferences_fixture.h"
#include "desktop/testsupport/settable_right.h"

#include <QSettings>
#include <atomic>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

using testing::SettableRight;

// A pane of known height that records what the window tells it. Tests set valid to false to veto
// leaving, and read authorized and restored to see which calls arrived.
class SizedPane final : public KVQPreferenceSettings {
  public:
    SizedPane(int height, QString title) : title_(std::move(title)) {
        auto* view = new QWidget;
        // The size cannot stretch, so a change in the window's height comes from the difference
        // between two panes alone.
        view->setFixedSize(560, height);
        setView(view);
    }
    QString name() const override { return title_; }
    bool validateData() override { return valid; }
    void setAuthorization(bool authorized) override { this->authorized = authorized; }
    void restoreDefaults() override { ++restored; }
    bool valid = true;
    bool authorized = false;
    int restored = 0;

  private:
    QString title_;
};

class PreferencesWindowTest : public PreferencesTest {
  protected:
    // The two arrays are matched by position, so a pane added or moved in one must be added or
    // moved in the other. Application Control and Device Control are among the panes although the
    // toolbar has no item for them.
    std::vector<KVQPreferencesWindow::Pane> sizedPanes() {
        std::vector<KVQPreferencesWindow::Pane> panes;
        const std::pair<const char*, int> sizes[] = {
            {"com.tavrel.OnAccess", 400},      {"com.tavrel.AutoUpdate", 300},
            {"com.tavrel.Logging", 190},       {"com.tavrel.Messaging", 260},
            {"com.tavrel.Nimbrel", 140},       {"com.tavrel.AppControl", 200},
            {"com.tavrel.DeviceControl", 200}, {"com.tavrel.WebProtection", 300}};
        const char* titles[] = {"On-access Scanning", "AutoUpdate",    "Logging",
                                "Messaging",          "Nimbrel",       "Application Control",
                                "Device Control",     "Web Protection"};
        for (std::size_t index = 0; index < std::size(sizes); ++index) {
            panes.push_back({sizes[index].first, titles[index],
                             std::make_unique<SizedPane>(sizes[index].second, titles[index])});
        }
        return panes;
    }
    // Whether the service lives is answered by configAlive, so tests with sized panes need no
    // daemon. With no panes given, the window makes the real ones.
    void open(std::vector<KVQPreferencesWindow::Pane> panes = {}) {
        PreferencesWindowDelegate delegate;
        delegate.configDIsAlive = [this] { return configAlive; };
        delegate.displayConfigurationDaemonError = [this] { ++daemonErrors; };
        window = std::make_unique<KVQPreferencesWindow>(loop, right, delegate, std::move(panes));
    }
    // The cast is unchecked: use it only after the window was built from sizedPanes(), as the real
    // panes are of other types.
    SizedPane* sized(const char* identifier) {
        return static_cast<SizedPane*>(window->pane(identifier));
    }
    void TearDown() override {
        // The window works on the fixture's loop, and its delegate points back to this object, so
        // it has to go before the base class takes its parts down.
        window.reset();
        PreferencesTest::TearDown();
    }

    // Shared with the window, so that a test can withdraw the right while the window is using it.
    std::shared_ptr<SettableRight> right = std::make_shared<SettableRight>();
    bool configAlive = true;
    int daemonErrors = 0;
    std::unique_ptr<KVQPreferencesWindow> window;
};

TEST_F(PreferencesWindowTest, NothingSavedOpensOnAccessScanning) {
    startConfigDaemon();
    open();
    EXPECT_EQ(window->currentPane(), window->pane("com.tavrel.OnAccess"));
    EXPECT_EQ(window->window()->windowTitle(), "On-access Scanning");
    // Six items, although there are panes without one: looking up such a pane gives -1, and
    // Logging is third, at index 2.
    EXPECT_EQ(window->toolbar()->actions().size(), 6);
    EXPECT_EQ(KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.AppControl", *window->toolbar()),
              -1);
    EXPECT_EQ(KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.Logging", *window->toolbar()),
              2);
}

TEST_F(PreferencesWindowTest, ASavedSelectionShowsItsPaneEvenWithoutAnItem) {
    QSettings().setValue(kToolbarSelectionKey, "com.tavrel.DeviceControl");
    open(sizedPanes());
    EXPECT_EQ(window->currentPane(), window->pane("com.tavrel.DeviceControl"));
    EXPECT_EQ(window->window()->windowTitle(), "Device Control");
    EXPECT_EQ(
        KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.DeviceControl", *window->toolbar()),
        -1);
    // isHidden() rather than isVisible(): the window was not shown, so isVisible() would be false
    // even for the chosen pane.
    EXPECT_FALSE(window->pane("com.tavrel.DeviceControl")->view()->isHidden());
}

// There is no fallback to On-access Scanning here; that pane opens only when nothing was saved.
TEST_F(PreferencesWindowTest, AnUnknownSavedSelectionShowsNoPane) {
    QSettings().setValue(kToolbarSelectionKey, "com.tavrel.Elsewhere");
    open(sizedPanes());
    EXPECT_EQ(window->currentPane(), nullptr);
    for (const auto& pane : window->panes()) {
        EXPECT_TRUE(pane.settings->view()->isHidden()) << pane.identifier;
    }
}

TEST_F(PreferencesWindowTest, SwitchingResizesDownwardsByTheDifference) {
    QSettings().setValue(kToolbarSelectionKey, "com.tavrel.Nimbrel");
    open(sizedPanes());
    window->window()->show();
    const QRect shortFrame = window->window()->geometry();
    ASSERT_TRUE(window->showPane("com.tavrel.Logging"));
    const QRect tallFrame = window->window()->geometry();
    // From Nimbrel at 140 to Logging at 190 the window must grow by 50. The unchanged top shows
    // that it grows downwards.
    EXPECT_EQ(tallFrame.height() - shortFrame.height(), 190 - 140);
    EXPECT_EQ(tallFrame.top(), shortFrame.top()) << "the title bar stays in place";

    ASSERT_TRUE(window->showPane("com.tavrel.AppControl"));
    const QRect before = window->window()->geometry();
    ASSERT_TRUE(window->showPane("com.tavrel.DeviceControl"));
    // Both panes are 200 high, so the whole rectangle is compared, position included.
    EXPECT_EQ(window->window()->geometry(), before) << "equal heights do not resize";
}

TEST_F(PreferencesWindowTest, AVetoKeepsThePaneAndItsItem) {
    QSettings().setValue(kToolbarSelectionKey, "com.tavrel.Logging");
    open(sizedPanes());
    sized("com.tavrel.Logging")->valid = false;
    QAction* nimbrel = window->toolbar()->actions().at(
        KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.Nimbrel", *window->toolbar()));
    // trigger() checks a checkable action before triggered() is emitted, so after a veto the
    // window has to move the check back to the item of the pane it keeps.
    nimbrel->trigger();
    EXPECT_EQ(window->currentPane(), window->pane("com.tavrel.Logging"));
    EXPECT_EQ(window->window()->windowTitle(), "Logging");
    EXPECT_FALSE(nimbrel->isChecked());
    EXPECT_TRUE(
        window->toolbar()
            ->actions()
            .at(KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.Logging", *window->toolbar()))
            ->isChecked());
}

TEST_F(PreferencesWindowTest, TheLockEnablesAndDisablesEveryPane) {
    open(sizedPanes());
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    for (const auto& pane : window->panes()) {
        EXPECT_TRUE(static_cast<SizedPane*>(pane.settings.get())->authorized) << pane.identifier;
    }
    EXPECT_TRUE(window->restoreDefaultsButton()->isEnabled());
    right->granted = false;
    // Withdrawing the right has no effect until the lock asks again. Moving the fixture's clock on
    // by the interval brings that about without a real wait.
    clock->advance(AuthorizationLock::kRecheckInterval);
    ASSERT_TRUE(waitFor([&] { return !window->isAuthorized(); }));
    for (const auto& pane : window->panes()) {
        EXPECT_FALSE(static_cast<SizedPane*>(pane.settings.get())->authorized) << pane.identifier;
    }
    EXPECT_FALSE(window->restoreDefaultsButton()->isEnabled());
}

TEST_F(PreferencesWindowTest, AConfigurationServiceThatDiedAlertsAndDisablesUntilItStarts) {
    startConfigDaemon();
    // configDIsAlive stays unset, unlike in open(), so that the window finds out for itself
    // whether the real daemon is there.
    PreferencesWindowDelegate delegate;
    delegate.displayConfigurationDaemonError = [this] { ++daemonErrors; };
    window = std::make_unique<KVQPreferencesWindow>(loop, right, delegate, sizedPanes());
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    ASSERT_TRUE(sized("com.tavrel.OnAccess")->authorized);

    stopConfigDaemon();
    // Asking for an enabled window is what brings the loss to light: one alert, and every pane is
    // disabled despite the true passed in.
    window->enableUI(true); // the window shown again
    EXPECT_EQ(daemonErrors, 1);
    for (const auto& pane : window->panes()) {
        EXPECT_FALSE(static_cast<SizedPane*>(pane.settings.get())->authorized) << pane.identifier;
    }
    startConfigDaemon();
    ASSERT_TRUE(waitFor([&] { return sized("com.tavrel.OnAccess")->authorized; }));
    // Still 1: the return of the service enables the panes again without another alert.
    EXPECT_EQ(daemonErrors, 1);
}

TEST_F(PreferencesWindowTest, RestoreDefaultsAsksAndOnlyYesRestores) {
    open(sizedPanes());
    // The answers are used in order, one for each sheet. No is the default button, so only the
    // alternate one may restore.
    dialogs->script({AlertReturn::Default, false});   // "No"
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    window->restoreDefaults();
    window->restoreDefaults();
    ASSERT_TRUE(waitFor([&] { return dialogs->shown().size() == 2; }));
    // One more turn of the loop lets the handling of the last answer finish; without it the count
    // below could be read too early.
    loop.runFor(0s);
    EXPECT_EQ(dialogs->shown()[0].title,
              "Are you sure that you want to set the On-access Scanning preferences to defaults?");
    EXPECT_EQ(dialogs->shown()[0].defaultButton, "No");
    EXPECT_EQ(dialogs->shown()[0].alternateButton, "Yes");
    EXPECT_EQ(sized("com.tavrel.OnAccess")->restored, 1);
}

TEST_F(PreferencesWindowTest, RestoredLoggingDefaultsReachTheControlsByNotification) {
    startConfigDaemon();
    // All three values differ from the defaults, so that each control has something to change when
    // they are restored.
    writeElsewhere(common(), pl::Value("/Users/Shared/av.log"), "LogFilePath");
    writeElsewhere(common(), pl::Value(true), "LogIntoSyslog");
    writeElsewhere(common(), pl::Value(std::int64_t{7}), "LogFileLimit");
    QSettings().setValue(kToolbarSelectionKey, "com.tavrel.Logging");
    open();
    auto* logging = static_cast<KVQLoggingSettings*>(window->pane("com.tavrel.Logging"));
    ASSERT_EQ(logging->pathField()->text(), "/Users/Shared/av.log");

    dialogs->script({AlertReturn::Default, false}); // "No"
    window->restoreDefaults();
    ASSERT_TRUE(waitFor([&] { return dialogs->shown().size() == 1; }));
    // Gives a restore that wrongly followed "No" the chance to run before the stored path is
    // checked.
    loop.runFor(0s);
    EXPECT_EQ(common()->stringForKey("LogFilePath"),
              std::optional<std::string>("/Users/Shared/av.log"));

    const std::size_t from = changes.size();
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    window->restoreDefaults();
    ASSERT_TRUE(waitFor([&] { return dialogs->shown().size() == 2; }));
    // Nothing moves before the daemon's notifications arrive.
    EXPECT_EQ(logging->pathField()->text(), "/Users/Shared/av.log");
    ASSERT_TRUE(waitForChange("LogFileLimit", from));
    // Each control is filled from its own setting, so the change of LogFileLimit alone does not
    // prove that the other two have followed; all three are awaited together.
    ASSERT_TRUE(waitFor([&] {
        return logging->pathField()->text() == "/Library/Logs/Tavrel Anti-Virus.log" &&
               logging->systemLogCheckbox()->checkState() == Qt::Unchecked &&
               logging->limitField()->text() == "0";
    }));
}

TEST_F(PreferencesWindowTest, ClosingSavesTheSelectedItem) {
    open(sizedPanes());
    ASSERT_TRUE(window->showPane("com.tavrel.Nimbrel"));
    window->toolbar()
        ->actions()
        .at(KVQPreferencesWindow::indexOfToolbarItem("com.tavrel.Nimbrel", *window->toolbar()))
        ->setChecked(true);
    window->windowWillClose();
    EXPECT_EQ(QSettings().value(kToolbarSelectionKey).toString(), "com.tavrel.Nimbrel");
}

} // namespace
} // namespace tavrel::app
