// QDMAutoUpdateController: the "Update Now" and "Cancel Update" commands of the desktop
// application and the tray agent, over the update daemon's world socket, and the tests that
// enable their menu items; QDMMenuController, the menu target that forwards both to it.
//
// Every exchange runs on the GUI thread, so none may wait on a daemon that stalls: the
// connection is made without waiting and each reply is awaited at most one second. A daemon
// that cannot be asked counts as state 15 (not configured): both items are disabled.
//
// Threads: the GUI thread.
#pragma once

#include "clients/autoupdate/update_client.h"
#include "platform/paths/paths.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrel::app {

class QDMAutoUpdateController {
  public:
    // The menu items' actions, as validateMenuItem tells them apart.
    enum class Action { StartUpdate, CancelUpdate, Other };

    struct Options {
        std::string_view socketPath = paths::kUpdateSocket; // resolved under the root prefix
        std::chrono::milliseconds replyTimeout{1000};
        // displayAUWindow: posts "com.tavrel.ui.auwindow.show" unless a test says otherwise.
        std::function<void()> displayAUWindow;
    };

    QDMAutoUpdateController();
    explicit QDMAutoUpdateController(Options options);
    ~QDMAutoUpdateController(); // disconnects

    // Menu actions; they show their failures as alerts (DialogService).
    void startUpdate();
    void cancelUpdate();

    bool isUpdateAvailable();
    bool isCancelAvailable();
    bool isUpdating();
    bool validateMenuItem(Action action);
    void setFinished() { manualStart_ = false; }
    bool manualStart() const { return manualStart_; }

    static bool isStateUsable(std::int32_t state);
    static bool isStateCancellable(std::int32_t state);
    static bool isStateUpdating(std::int32_t state);

    // Connects, asks, disconnects: the daemon's state, or 15 when it could not be had.
    std::int32_t queryDaemonState();

  private:
    bool connectToUpdateDaemon();
    void disconnectFromUpdateDaemon() { updateSocket_.reset(); }
    bool sendMessage(const autoupdate::GWMessage& message);
    bool getReply(autoupdate::GWMessage& reply);
    std::int32_t daemonState();
    bool request(std::uint32_t command);
    void displayAUWindow();

    Options options_;
    std::optional<autoupdate::GWConnection> updateSocket_;
    bool manualStart_ = false;
};

// The menu target of both commands: forwards them and their validation.
class QDMMenuController {
  public:
    explicit QDMMenuController(QDMAutoUpdateController& autoUpdateController)
        : autoUpdateController_(autoUpdateController) {}
    void startUpdate() { autoUpdateController_.startUpdate(); }
    void cancelUpdate() { autoUpdateController_.cancelUpdate(); }
    bool validateMenuItem(QDMAutoUpdateController::Action action) {
        return action == QDMAutoUpdateController::Action::Other ||
               autoUpdateController_.validateMenuItem(action);
    }

  private:
    QDMAutoUpdateController& autoUpdateController_;
};

} // namespace tavrel::app
