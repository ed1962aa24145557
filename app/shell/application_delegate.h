// The desktop application's shell: KVQApplicationDelegate starts the application, owns its main
// windows (the scan window, the Quarantine Manager, the Finder-item scan windows), follows the
// configuration service, shows scan errors and engine events, and answers quit requests, asking
// first while Finder-item scans run. Its menus validate each item by action as the menus open.
//
// Stand-ins: the Dock badge is the threat count in the scan window's title and the warning image
// on the window icon's lower-right quarter; bouncing is QApplication::alert; reopening is a
// second launch; the log's viewer is the desktop's handler for the file.
//
// The preferences window, the About panel and the update items plug in through
// KVQApplicationDelegate::Hooks; their menu items stay disabled while nothing is plugged in.
//
// Beside it: QDMDangerousActionController (dangerous controls are enabled only while the
// application is active), QDMDangerousActionButton (a click that activates its window does not
// press it) and QDMMenuBarIconController (the agent's menu-bar icon through distributed
// notifications).
//
// Threads: the GUI thread.
#pragma once

#include "app/scans/scan_manager.h"
#include "app/shell/contextual_scan.h"
#include "app/shell/scan_window.h"
#include "foundation/settingsclient/settings_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/thread_affinity.h"

#include <QAction>
#include <QCheckBox>
#include <QIcon>
#include <QMenuBar>
#include <QObject>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::app {

class QDMQuarantineManagerController;
class QDMMenuBarIconController;

// What the delegate reaches outside itself; the program gives the real ones, tests their own.
struct ApplicationEnvironment {
    std::function<KVQScanManager&()> scanManager;
    std::function<std::unique_ptr<QDMQuarantineManagerController>()> makeQuarantineManager;
    std::function<std::shared_ptr<KVQGlobalSettingsClient>(
        std::weak_ptr<KVQGlobalSettingsClientDelegate>)>
        makeSettingsClient;
    notify::DistributedNotificationCenter* center = nullptr;
    uid_t uid = 0;
    std::function<void(const QUrl&)> openUrl; // QDesktopServices::openUrl when empty
    ScanWindowEnvironment scanWindow;
    // Ends the program once a termination was allowed (QApplication::quit when empty).
    std::function<void()> terminate;
};

// The program's surroundings: the shared scan model, the Quarantine Manager on the quarantine
// socket, the common settings service, the process's notification centre; on `loop`.
ApplicationEnvironment standardApplicationEnvironment(RunLoop& loop);

class KVQApplicationDelegate : public KVQGlobalSettingsClientDelegate,
                               public std::enable_shared_from_this<KVQApplicationDelegate> {
  public:
    // What later windows plug in. Each menu item is enabled once its hook is set.
    struct Hooks {
        // The preferences window: make or refresh it and bring it up (connected service only).
        std::function<void()> showPreferencesWindow;
        std::function<void(bool)> enableUI;
        std::function<bool()> preferencesVisibleAndAuthorized;
        // The selected toolbar item's identifier; empty when no window was opened.
        std::function<QString()> preferencesToolbarSelection;
        std::function<void()> showAboutPanel;
        std::function<void()> updateNow;
        std::function<void()> cancelUpdate;
        // Whether "updateNow:" or "cancelUpdate:" may be chosen now; unset: while its hook is.
        std::function<bool(const QString& action)> validateUpdateItem;
    };

    explicit KVQApplicationDelegate(ApplicationEnvironment environment);
    ~KVQApplicationDelegate() override;
    KVQApplicationDelegate(const KVQApplicationDelegate&) = delete;
    KVQApplicationDelegate& operator=(const KVQApplicationDelegate&) = delete;

    // Class initialisation: the application defaults and the named value transformers.
    static void initializeClass();

    void applicationDidFinishLaunching();
    // Shows the scan window; answers false (no untitled document).
    bool applicationShouldHandleReopen();
    bool applicationShouldOpenUntitledFile() const { return false; }
    void applicationOpenFiles(const std::vector<std::string>& paths);
    // False cancels the termination.
    bool applicationShouldTerminate();

    QDMQuarantineManagerController& quarantineManager() { return *quarantineManager_; }
    KVQScanWindowController* scanWindowController() const { return scanWindow_.get(); }
    QDMServicesProvider& servicesProvider() { return *servicesProvider_; }
    Hooks& hooks() { return hooks_; }
    void hooksChanged() { validateMenus(); }

    // Menu actions.
    void showScanWindow();
    void showPreferencesWindow();
    void showQuarantineManagerWindow();
    void startOrCancelFullScan();
    void showLog();
    void quitApplication();
    void forceQuitApplication();
    // By action name ("showScanWindow:", "startOrCancelFullScan:", ...); may retitle `item`.
    bool validateMenuItem(const QString& action, QAction* item = nullptr) const;

    void setBadgeOnDockIcon(bool badge);
    bool badgeShown() const { return badgeShown_; }
    const QIcon& threatDockImage() const { return threatDockImage_; }
    bool configDIsAlive() const { return connection_ != nullptr; }
    void displayConfigurationDaemonError();
    // The preferences window's menu-bar icon check box was made: from now on it shows or hides
    // the agent's icon and takes the agent's answers, starting with the answer to a query.
    void statusIconViewDidLoad(QCheckBox* statusIconView);

    void globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) override;
    void handleConnectionDidDie(const void* connection);

    void scanDidComplete(const notify::LocalNotification& notification);
    void clientScanRaisedError(const notify::LocalNotification& notification);
    void handleEvent(const notify::LocalNotification& notification);
    void registerForQuitNotifications();

    struct ContextualScan {
        ScanPtr scan;
        std::unique_ptr<QDMContextualScanController> controller;
    };
    const std::vector<ContextualScan>& contextualScans() const { return contextualScans_; }
    QMenuBar* menuBar() const { return menuBar_; }
    QAction* menuAction(const QString& action) const;
    bool forceQuit() const { return forceQuit_; }
    bool dockScanContext() const { return dockScanContext_; }

  private:
    void buildMenus();
    void validateMenus() const;
    void observeConnection();
    void threatCountChanged(std::size_t count);
    void hasThreatsChanged(bool hasThreats);

    ApplicationEnvironment environment_;
    Hooks hooks_;
    std::vector<ContextualScan> contextualScans_;
    QPoint retainedPoint_;
    std::unique_ptr<KVQScanWindowController> scanWindow_;
    std::shared_ptr<KVQGlobalSettingsClient> commonSettingsClient_;
    std::shared_ptr<ipc::Connection> connection_;
    std::unique_ptr<QDMQuarantineManagerController> quarantineManager_;
    std::unique_ptr<QDMServicesProvider> servicesProvider_;
    std::unique_ptr<QDMMenuBarIconController> menuBarIconController_;
    QIcon threatDockImage_;
    QIcon mainAppImage_;
    bool badgeShown_ = false;
    bool dockScanContext_ = false;
    bool forceQuit_ = false;
    bool seenOldVirusData_ = false;
    QMenuBar* menuBar_ = nullptr; // owned by the scan window
    std::vector<notify::DistributedNotificationCenter::Registration> quitObservers_;
    std::vector<notify::LocalNotificationCenter::Registration> localObservers_;
    notify::LocalNotificationCenter::Registration connectionDeath_;
    ThreadAffinity affinity_;
};

// Keeps controls of dangerous actions disabled while the application is inactive.
class QDMDangerousActionController {
  public:
    QDMDangerousActionController();
    ~QDMDangerousActionController();
    QDMDangerousActionController(const QDMDangerousActionController&) = delete;
    QDMDangerousActionController& operator=(const QDMDangerousActionController&) = delete;

    // Follows the application's state and becomes the shared controller.
    void awakeFromNib();
    static QDMDangerousActionController* sharedDangerousActionController();

    bool dangerousActionEnabled() const { return enabled_; }
    void setDangerousActionEnabled(bool enabled);
    void applicationDidBecomeActive() { setDangerousActionEnabled(true); }
    void applicationDidResignActive() { setDangerousActionEnabled(false); }
    // Binds a control's enabled state to the flag.
    void bind(QWidget* control);

  private:
    bool enabled_ = false;
    std::vector<QPointer<QWidget>> bound_;
    QMetaObject::Connection stateConnection_;
    ThreadAffinity affinity_;
};

// A button whose click into an inactive window only activates the window.
class QDMDangerousActionButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool swallowing_ = false;
};

// The menu-bar agent's icon: shown or hidden through the agent, mirrored by a check box and a
// menu item. A click on the check box is its toggle (the box's action).
class QDMMenuBarIconController {
  public:
    QDMMenuBarIconController(notify::DistributedNotificationCenter& center, uid_t ownUid,
                             QCheckBox* statusIconView, QAction* dockIconMenuItem);
    ~QDMMenuBarIconController();
    QDMMenuBarIconController(const QDMMenuBarIconController&) = delete;
    QDMMenuBarIconController& operator=(const QDMMenuBarIconController&) = delete;

    void awakeFromNib();
    // From the check box (its state) or from the menu item (its state before the click).
    void toggleIconVisibleFromButton(QCheckBox* sender);
    void toggleIconVisibleFromMenuItem(QAction* sender);
    void showStatusIcon();
    void hideStatusIcon();
    void queryStatusIcon();
    static void restoreDefaultMenuBarIconState(notify::DistributedNotificationCenter& center);
    void statusIconWasShown();
    void statusIconWasHidden();

  private:
    notify::DistributedNotificationCenter& center_;
    uid_t ownUid_;
    QPointer<QCheckBox> statusIconView_;
    QPointer<QAction> dockIconMenuItem_;
    QMetaObject::Connection statusIconAction_;
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
