// QDMAutoUpdateController: the "Update Now" and "Cancel Update" commands of the desktop
// application and the tray agent, over the update daemon's world socket, and the tests that
// enable their menu items; QDMMenuController, the menu target that forwards both to it.
//
// No exchange holds the GUI thread: each request goes out on a connection of its own made without
// waiting, and its reply is read by the thread's run loop as it comes, awaited at most
// replyTimeout. The items are validated against the daemon's last known state, at once, and each
// validation asks for the state again; a changed state is told to the state observer, so the
// owner validates its items again. A daemon that cannot be asked counts as state 15 (not
// configured): both items are disabled. The commands ask for the state, then send the request;
// a failure is shown as its alert when it is known (at the latest after the reply time-out).
//
// Threads: the GUI thread, which needs a run loop (without one, nothing is ever sent).
#pragma once

#include "clients/autoupdate/update_client.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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
    ~QDMAutoUpdateController(); // drops the exchanges in flight
    QDMAutoUpdateController(const QDMAutoUpdateController&) = delete;
    QDMAutoUpdateController& operator=(const QDMAutoUpdateController&) = delete;

    // Menu actions; they show their failures as alerts (DialogService) once known.
    void startUpdate();
    void cancelUpdate();

    // Answers from the last known state at once and asks for it again.
    bool validateMenuItem(Action action);
    void setFinished() { manualStart_ = false; }
    bool manualStart() const { return manualStart_; }
    // Told when an answer changed the known state.
    void setStateObserver(std::function<void()> observer) { stateObserver_ = std::move(observer); }

    static bool isStateUsable(std::int32_t state);
    static bool isStateCancellable(std::int32_t state);
    static bool isStateUpdating(std::int32_t state);

    // Asks for the daemon's state without waiting, unless a question is already out.
    void refreshState();
    // The state last answered (15 when the daemon could not be asked); none before the first.
    std::optional<std::int32_t> knownState() const { return knownState_; }
    // True while a request has neither its reply nor its failure yet.
    bool isExchanging() const;

  private:
    struct Exchange;
    enum class Outcome { Replied, NotConnected, Failed };
    using Completion = std::function<void(Outcome, const autoupdate::GWMessage& reply)>;
    using StateCompletion = std::function<void(std::int32_t state)>;

    // Sends `request` on a new connection; `done` runs once on the loop, never after this object
    // is gone. With `parkAfterReply` the status request is sent again with the record read, as
    // the daemon expects of a status client, before the connection closes.
    void exchange(const autoupdate::GWMessage& request, bool parkAfterReply, Completion done);
    void askState(StateCompletion done);
    void learnState(std::int32_t state);
    void sweepFinishedExchanges();
    void displayAUWindow();

    Options options_;
    std::list<std::unique_ptr<Exchange>> exchanges_;
    Timer sweep_;
    std::optional<std::int32_t> knownState_;
    bool askingState_ = false;
    bool validating_ = false;
    std::function<void()> stateObserver_;
    bool manualStart_ = false;
    ThreadAffinity affinity_;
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
