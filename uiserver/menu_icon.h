// HandleMenuIcon: the agent's tray icon and its status menu: the icon's look (on, off, error,
// threat, and the scanning and updating animations at 0.1 s a frame), the tooltip and status
// line from the update status, the menu's items and their actions, the show, hide and query
// protocol of the desktop application, the scan poll, and the update monitor window.
//
// The tray item is a StatusItemView (a fake in tests). Everything the icon asks of the rest of
// the agent comes through MenuIconEnvironment.
//
// Threads: the GUI thread.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "desktop/qt/auto_update_controller.h"
#include "uiserver/agent_preferences.h"
#include "uiserver/gw_monitor.h"
#include "uiserver/scan_poller.h"
#include "uiserver/status_handoff.h"
#include "uiserver/status_item_view.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QAction;
class QMenu;

namespace tavrel::uiserver {

// What the shell (UIServer) does for the icon's menu.
class MenuIconShell {
  public:
    virtual ~MenuIconShell() = default;
    virtual void scanLocalDrives() = 0;
    virtual void displayApplicationPreferences() = 0;
    virtual void displayScanWindow() = 0;
    virtual void displayQuarantineManager() = 0;
    virtual void displayAboutPanel() = 0;
    // The log file's path, answered later on the GUI thread ("" when none could be had).
    virtual void readLogFilePath(std::function<void(const std::string&)> answered) = 0;
};

struct MenuIconEnvironment {
    StatusItemView* view = nullptr;
    AgentPreferences* preferences = nullptr;
    MenuIconShell* shell = nullptr;
    // Held while the not-running panel is open.
    StatusHandOff* handOff = nullptr;
    // Posts a distributed notification (no object, no user info).
    std::function<void(std::string_view)> post;
    // Whether Alt (the Option key) is held now.
    std::function<bool()> optionKeyHeld;
    // Asks the scan server off the GUI thread; the answers come back through scanAnswers().
    std::function<void()> requestScanPoll;
    // Opens the log file for the user.
    std::function<void(const QString&)> openLogFile;
    app::QDMAutoUpdateController::Options autoUpdate;
};

class HandleMenuIcon : public QObject, public StatusReceiver, public GWMonitorOwner {
  public:
    explicit HandleMenuIcon(MenuIconEnvironment environment);
    ~HandleMenuIcon() override;

    // From the shell.
    void updateVGStatus(int status) override;
    void updateGWStatus(const autoupdate::GWStatusRecord& record) override;
    void updateThreatStatus(bool detected);
    void openQuarantineManager();
    bool isGWMonitorDisplayed() const;

    // The distributed notifications' handlers.
    void queryIcon();
    void showIcon();
    void hideIcon();
    void showAUWindow() { openGWMonitor(false); }
    // checkForRunningScans: asks for a scan poll; scanAnswers() takes its answers.
    void checkForRunningScans();
    void scanAnswers(const ScanAnswers& answers);

    // The monitor's side.
    const autoupdate::GWStatusRecord& getLastGWStatusMsg() const override { return lastStatusMsg_; }
    void GWMonitorClosed() override;
    void openGWMonitor(bool toggle);

    // One tick of the animation timer.
    void animateIcon();

    // What the menu shows (tests and pictures).
    QMenu* menu() const { return menu_.get(); }
    QAction* statusMenuItem() const { return statusMenuItem_; }
    QAction* scanThisMacItem() const { return scanThisMacItem_; }
    QAction* showLogItem() const { return showLogAction_; }
    QAction* updateItem() const { return gwUpdateMenuItem_; }
    QAction* cancelItem() const { return gwCancelMenuItem_; }
    QAction* monitorItem() const { return gwmMenuItem_; }
    GlintwayMonitorCtrl* monitor() const { return gwMonitor_.get(); }
    int animationPhase() const { return animationPhase_; }
    bool isIconDisplayed() const { return isIconDisplayed_; }
    bool isAnimating() const { return iconAnimation_.isActive(); }
    app::QDMAutoUpdateController& autoUpdateController() { return autoUpdateController_; }
    // validateMenuItem: for every item, as each opening of the menu does.
    void validateMenuItems();

  private:
    void display();
    void changeIcon();
    void updateStatusMenu();
    void updateErrorStatus(int status);
    void startIconAnimation();
    void stopIconAnimation();
    void createMenu();
    QAction* addItem(std::string_view title, std::function<void()> action);

    MenuIconEnvironment environment_;
    app::QDMAutoUpdateController autoUpdateController_;
    std::unique_ptr<QMenu> menu_;
    QAction* guiMenuItem_ = nullptr;
    QAction* statusMenuItem_ = nullptr;
    QAction* gwUpdateMenuItem_ = nullptr;
    QAction* gwCancelMenuItem_ = nullptr;
    QAction* gwmMenuItem_ = nullptr;
    QAction* showLogAction_ = nullptr;
    QAction* scanThisMacItem_ = nullptr;
    int currentStatus_ = kOnAccessOff;
    int errorStatus_ = 1;
    autoupdate::GWStatusRecord lastStatusMsg_{};
    bool m_shouldShowScanAnimation = false;
    bool m_scanLocalDrivesRunning = false;
    bool isIconDisplayed_ = false;
    bool threatDetected_ = false;
    bool isUpdateRunning_ = false;
    std::unique_ptr<GlintwayMonitorCtrl> gwMonitor_;
    QTimer iconAnimation_;
    QTimer queryTimer_;
    int animationPhase_ = -1;
};

} // namespace tavrel::uiserver
