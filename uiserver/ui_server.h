// UIServer: the agent's shell. It starts the icon controller and the two status threads, hands
// the threads' changes to the icon, turns on-access alerts and device-control events into
// alerts, drives the desktop application through its four commands, and quits for an upgrade
// remembering whether the update monitor was open.
//
// Who may ask what: the distributed notifications are observed through the programs' poster
// table (desktop/common/observed_notifications.h), so "com.tavrel.ui.quit" and
// "com.tavrel.vigimon.alert" are heard from root only, the icon's show, hide, query and monitor
// requests from this user only.
//
// The alert windows themselves are an AlertPresenter; the commands to the application an
// ApplicationCommands (D-Bus in the program); the settings a SettingsSource (TavrelConfigD).
//
// Threads: the GUI thread; the status threads inside (status_threads.h).
#pragma once

#include "clients/scanserver/device_control_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "uiserver/menu_icon.h"
#include "uiserver/scan_poller.h"
#include "uiserver/status_handoff.h"
#include "uiserver/status_threads.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::uiserver {

// The keys of a device event that decide whether it raises an alert.
inline constexpr std::string_view kDeviceRightKey = "com.tavrel.devctrl.device.right";
inline constexpr std::string_view kDeviceTypeKey = "com.tavrel.devctrl.device.devicetype";

// The events worth an alert: none while desktop messages are off; else those whose right is 2,
// or 4 on any device type but 6.
pl::Array selectDeviceAlertEvents(const pl::Array& events, bool messagingDesktopEnabled);

class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    // displayAlertForThreat:alertMessage:
    virtual void displayAlertForThreat(const pl::Dictionary& threat,
                                       const std::optional<std::string>& alertMessage) = 0;
    // setCustomMessage: and displayAlertForEvents:
    virtual void displayAlertForEvents(const pl::Array& events,
                                       const std::optional<std::string>& customMessage) = 0;
};

class ApplicationCommands {
  public:
    virtual ~ApplicationCommands() = default;
    // One of the four command texts; the answer, or a failure, is not waited for.
    virtual void runCommand(const std::string& command) = 0;
};

struct DeviceMessaging {
    bool enabled = true;
    std::optional<std::string> message;
    std::optional<std::string> exceptionText; // the settings daemon could not be read
};

// The settings the agent reads. The GUI thread asks, and a settings daemon that is stopped or
// stuck must not freeze the menu or the windows: each read is sent without waiting, and its
// answer comes later on the asking thread's run loop, never inside the call and never after the
// source is gone.
class SettingsSource {
  public:
    virtual ~SettingsSource() = default;
    // nullopt: nothing stored, or no answer.
    virtual void commonString(const std::string& key,
                              std::function<void(std::optional<std::string>)> answered) = 0;
    virtual void deviceMessaging(std::function<void(DeviceMessaging)> answered) = 0;
};

// The settings daemon's answers, through KVQGlobalSettingsClient. Asked on a thread with a run
// loop.
std::unique_ptr<SettingsSource> makeSettingsSource();

inline constexpr const char* kScanLocalVolumesCommand = "scan local volumes";
inline constexpr const char* kDisplayPreferencesCommand = "display preferences";
inline constexpr const char* kDisplayScanWindowCommand = "display scanwindow";
inline constexpr const char* kDisplayQuarantineManagerCommand = "display quarantine manager";

struct UIServerParts {
    notify::DistributedNotificationCenter* center = nullptr; // the GUI thread's
    StatusHandOff::Post post;                                // onto the GUI thread
    StatusItemView* view = nullptr;
    AgentPreferences* preferences = nullptr;
    AlertPresenter* alerts = nullptr;
    ApplicationCommands* commands = nullptr;
    std::unique_ptr<SettingsSource> settings;
    StatusThreadOptions threads = StatusThreadOptions::standard();
    ScanPoller::MakeQueries scanQueries = ScanPoller::standardQueries();
    std::function<bool()> optionKeyHeld;
    std::function<void(const QString&)> openLogFile;
    std::function<void()> displayAboutPanel;
    std::function<void()> terminate; // ends the application
    uid_t ownUid = 0;
};

// The parts every program's shell shares: the process's notification centre, tasks posted onto
// `loop`, the settings daemon's answers, this user, and the given view, preferences, alerts and
// commands. The program adds its own hooks (log file, About panel, option key, terminate).
UIServerParts programParts(RunLoopRef loop, StatusItemView& view, AgentPreferences& preferences,
                           AlertPresenter& alerts, ApplicationCommands& commands);

class UIServer : public MenuIconShell, public KVQDeviceControlClientProtocol {
  public:
    explicit UIServer(UIServerParts parts);
    ~UIServer() override; // applicationWillTerminate, then the threads end

    // applicationDidFinishLaunching:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void quitAppForUpgrade();

    void onAccessNotification(const notify::DistributedNotification& notification);
    void resetOnAccessNotification();
    // Asks for the alert type and message; they take effect when the answers come, and until
    // then the ones in force stay.
    void getAlertPreferences();
    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);
    // Asks for the ticket's events and the messaging settings together; the alert is raised when
    // both have answered.
    void deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                            const std::string& ticket) override;

    // MenuIconShell
    void scanLocalDrives() override;
    void displayApplicationPreferences() override;
    void displayScanWindow() override;
    void displayQuarantineManager() override;
    void displayAboutPanel() override;
    void readLogFilePath(std::function<void(const std::string&)> answered) override;

    HandleMenuIcon* menuIcon() const { return menuIcon_.get(); }
    StatusHandOff* handOff() const { return handOff_.get(); }
    const std::optional<std::string>& alertType() const { return alertType_; }
    KVQDCClient* kvqDCClient() const { return kvqDCClient_.get(); }
    // Ends the status threads (at quit, before the GUI objects go).
    void stopStatusThreads();

  private:
    void observe(std::string_view name, notify::DistributedNotificationCenter::Handler handler);
    void presentDeviceEvents(const pl::Array& events, const DeviceMessaging& messaging);

    UIServerParts parts_;
    std::unique_ptr<StatusHandOff> handOff_;
    std::unique_ptr<ScanPoller> scanPoller_;
    std::unique_ptr<HandleMenuIcon> menuIcon_;
    std::unique_ptr<StatusThreads> statusThreads_;
    std::shared_ptr<KVQDCClient> kvqDCClient_;
    std::vector<notify::DistributedNotificationCenter::Registration> observers_;
    std::optional<std::string> alertType_;
    std::optional<std::string> alertMessage_;
    // The latest request for the alert preferences: an older request's late answer never
    // replaces a newer one's.
    std::uint64_t alertPreferencesAsked_ = 0;
    bool quitForUpgrade_ = false;
    bool terminated_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
