// The preferences window (KVQPreferencesWindow): a toolbar of the eight panes, the pane shown
// under it, the lock of the preferences right and the restore-defaults button.
//
// - The toolbar's items form one exclusive group; the application-control and device-control
//   panes are built and hear the lock but have no item: they show only when the saved selection
//   ("KVQToolbarSelection", the application's own settings) names them.
// - Switching asks the shown pane's validateData; a refusal selects its item again.
// - The window grows or shrinks downwards by the difference of the panes' heights: its top edge
//   (the title bar) stays in place.
// - The panes are enabled while the lock is open and the configuration service is alive; when it
//   is not, the application's error alert is shown (the delegate's
//   displayConfigurationDaemonError) and the panes stay disabled. A start of the service enables
//   them again (the application delegate's enableUI, or the window itself without one).
// - Restore defaults asks "No" (default) or "Yes"; the panes' controls then change only when the
//   configuration service's change notifications arrive.
//
// Threads: the GUI thread, which has the main run loop.
#pragma once

#include "app/preferences/preference_settings.h"
#include "desktop/qt/controls.h"
#include "platform/runloop/thread_affinity.h"

#include <QActionGroup>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QToolBar>
#include <functional>
#include <memory>
#include <vector>

namespace tavrel::app {

inline constexpr const char* kToolbarSelectionKey = "KVQToolbarSelection";
inline constexpr const char* kPreferencesRight = "com.tavrel.preferences";
inline constexpr const char* kMessagingPane = "com.tavrel.Messaging";

class KVQPreferencesWindow;

struct PreferencesWindowDelegate {
    // Whether the configuration service is up. By default whether its common service takes a
    // connection; the window then also enables its panes when the service starts, which an
    // application delegate does otherwise.
    std::function<bool()> configDIsAlive;
    // The application's alert "Tavrel Anti-Virus Preferences Error" / "Configuration daemon is
    // not running."; by default shown here.
    std::function<void()> displayConfigurationDaemonError;
    // The window and its panes were made: what the application connects to their controls.
    std::function<void(KVQPreferencesWindow&)> windowDidLoad;
};

class KVQPreferencesWindow {
  public:
    struct Pane {
        const char* identifier;
        const char* title;
        std::unique_ptr<KVQPreferenceSettings> settings;
        QAction* item = nullptr; // null for the panes kept off the toolbar
    };

    // `panes` in the window's order; empty: the eight panes of the product.
    KVQPreferencesWindow(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
                         PreferencesWindowDelegate delegate = {}, std::vector<Pane> panes = {});
    ~KVQPreferencesWindow();
    KVQPreferencesWindow(const KVQPreferencesWindow&) = delete;
    KVQPreferencesWindow& operator=(const KVQPreferencesWindow&) = delete;

    // The eight panes of the product, in the window's order.
    static std::vector<Pane> productPanes(RunLoop& loop);

    QMainWindow* window() const { return window_.get(); }
    QToolBar* toolbar() const { return toolbar_; }
    QWidget* settingsView() const { return settingsView_; }
    QPushButton* restoreDefaultsButton() const { return restoreDefaultsButton_; }
    // "Waiting for the settings service...", shown while it does not answer.
    QLabel* waitingLabel() const { return waitingLabel_; }
    AuthorizationView* authorizationView() const { return authorizationView_; }
    KVQPreferenceSettings* currentPane() const { return current_; }
    KVQPreferenceSettings* pane(std::string_view identifier) const;
    const std::vector<Pane>& panes() const { return panes_; }

    // The show action of an identifier: the pane, then the title. False when vetoed or unknown.
    bool showPane(std::string_view identifier);
    bool showSettings(KVQPreferenceSettings* pane);
    void restoreDefaults();
    bool isAuthorized() const;
    void enableUI(bool enabled);
    void setInitialValues();
    // Ends any edit, then saves the selected item.
    void windowWillClose();

    static int indexOfToolbarItem(std::string_view identifier, const QToolBar& toolbar);

    static bool configurationServiceAnswers();
    // The selected toolbar item's identifier ("" when none).
    std::string selectedToolbarItem() const;

  private:
    void windowDidLoad();
    void selectToolbarItem(std::string_view identifier);

    RunLoop& loop_;
    PreferencesWindowDelegate delegate_;
    std::vector<Pane> panes_;
    std::unique_ptr<QMainWindow> window_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* group_ = nullptr;
    QWidget* settingsView_ = nullptr;
    AuthorizationView* authorizationView_ = nullptr;
    QPushButton* restoreDefaultsButton_ = nullptr;
    QLabel* waitingLabel_ = nullptr;
    // While the settings daemon does not answer, the window says so; when it answers again the
    // panes read their values again.
    std::shared_ptr<SettingsReach::Listener> reach_;
    KVQPreferenceSettings* current_ = nullptr;
    bool sized_ = false; // the window has had the height of a pane
    std::string currentToolbarItem_;
    notify::DistributedNotificationCenter::Registration configurationStarts_;
    std::unique_ptr<QObject> closeWatch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ThreadAffinity affinity_;
};

// The application's one preferences window, made the first time it is shown: later showings
// re-read the panes' values (setInitialValues), then bring it to the front. The application
// delegate reaches it through these four calls (its hooks).
class KVQPreferencesWindowOwner {
  public:
    KVQPreferencesWindowOwner(RunLoop& loop,
                              std::shared_ptr<security::AuthorizationBackend> backend,
                              PreferencesWindowDelegate delegate)
        : loop_(loop), backend_(std::move(backend)), delegate_(std::move(delegate)) {}

    void showPreferencesWindow();
    void enableUI(bool enabled);
    bool preferencesVisibleAndAuthorized() const;
    // The selected toolbar item's identifier; empty while no window was made.
    QString preferencesToolbarSelection() const;

    KVQPreferencesWindow* window() const { return window_.get(); }

  private:
    RunLoop& loop_;
    std::shared_ptr<security::AuthorizationBackend> backend_;
    PreferencesWindowDelegate delegate_;
    std::unique_ptr<KVQPreferencesWindow> window_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
