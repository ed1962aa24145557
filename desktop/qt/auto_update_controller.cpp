/*
 * Talks to the update daemon for the menus: it decides which commands are allowed and sends
 * status, update and cancel requests, each on its own connection. A command first asks for the
 * state through askState and exchange; the reply passes from Exchange::readReply to finish, then
 * to learnState, and only then does the completion send the command's own request. Completions
 * hold a bare this, so exchanges_ must own whatever is in flight. Status answers write
 * knownState_, which the menu validation reads.
 */
#include "desktop/qt/auto_update_controller.h"

#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "platform/notify/distributed_center.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tavrel::app {
namespace {

using namespace autoupdate;

// Title and message are both keys for localizedString, so callers pass the plain English text.
void showError(std::string_view message) {
    AlertSpec alert;
    alert.title = QString::fromStdString(localizedString("Tavrel AutoUpdate Error"));
    alert.informativeText = QString::fromStdString(localizedString(message));
    alert.defaultButton = QString::fromStdString(localizedString("OK"));
    DialogService::shared().runModal(alert);
}

} // namespace

QDMAutoUpdateController::QDMAutoUpdateController() : QDMAutoUpdateController(Options{}) {}

QDMAutoUpdateController::QDMAutoUpdateController(Options options) : options_(std::move(options)) {}

QDMAutoUpdateController::~QDMAutoUpdateController() = default;

// A positive list: a state not named here is unusable. That covers kGWStateNotConfigured, the
// result of a failed question, so startUpdate then shows an alert instead of sending a request.
bool QDMAutoUpdateController::isStateUsable(std::int32_t state) {
    switch (state) {
    case kGWStateUpToDate:
    case kGWStateUpdated:
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateUpdateError:
    case kGWStateCheckError:
    case kGWStateMountError:
    case kGWStateCancelled:
    case kGWStateStopped:
        return true;
    default:
        return false;
    }
}

bool QDMAutoUpdateController::isStateCancellable(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying || state == kGWStateChecking ||
           state == kGWStateWnpxDownloading;
}

// Installing and cancelling count as updating but not as cancellable, so the cancel command tests
// both functions. The last comparison is strict: 16 is updating, while 15, not configured, is not.
bool QDMAutoUpdateController::isStateUpdating(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying || state == kGWStateChecking ||
           state == kGWStateInstalling || state == kGWStateCancelling ||
           state > kGWStateNotConfigured;
}

// One request on a connection of its own, its reply read by the loop as it comes.
struct QDMAutoUpdateController::Exchange {
    std::optional<GWConnection> connection;
    FdSource readable;
    Timer deadline;
    GWMessage reply{};
    std::size_t received = 0;
    bool parkAfterReply = false;
    Completion done;

    bool isFinished() const { return !done; }

    // The watch is removed before the connection closes, so the loop does not keep watching a
    // closed descriptor; the deadline is removed so that it cannot end the exchange a second time.
    void finish(Outcome outcome) {
        readable.remove();
        deadline.remove();
        if (outcome == Outcome::Replied && parkAfterReply) {
            // Sent again with the record just read, the request is parked by the daemon until its
            // state changes; closing the connection right after ends that wait.
            GWMessage parked = gw_message(kGWGetStatus);
            parked.status = reply.status;
            connection->send(parked, std::chrono::milliseconds(0));
        }
        connection.reset();
        // The completion may run a modal alert, whose loop may sweep this exchange away: it
        // works on copies.
        Completion completion = std::move(done);
        // A moved-from std::function has no promised content; this explicit null is what makes
        // isFinished true before the completion runs.
        done = nullptr;
        const GWMessage answer = reply;
        completion(outcome, answer);
    }

    void readReply() {
        auto* bytes = reinterpret_cast<char*>(&reply);
        const ssize_t got =
            ::recv(connection->fd(), bytes + received, sizeof reply - received, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            finish(Outcome::Failed); // closed or failed before a whole reply
            return;
        }
        // The stream may deliver the record in pieces: received is the offset of the next byte, so
        // a record split in two finishes on the second read.
        received += static_cast<std::size_t>(got);
        if (received == sizeof reply) {
            finish(Outcome::Replied);
        }
    }
};

void QDMAutoUpdateController::exchange(const GWMessage& request, bool parkAfterReply,
                                       Completion done) {
    RunLoop* loop = RunLoop::current();
    // Each Exchange sits behind its own pointer, so the reference captured by the callbacks stays
    // good while other exchanges join or leave the list.
    auto& pending = *exchanges_.emplace_back(std::make_unique<Exchange>());
    pending.parkAfterReply = parkAfterReply;
    pending.done = std::move(done);
    if (loop == nullptr) {
        pending.finish(Outcome::NotConnected);
        return;
    }
    // Removal waits for the loop because this method may be called from a completion, with an
    // earlier exchange's finish still on the stack. The new exchange survives the sweep because
    // its done is still set.
    sweep_ = loop->addTimer(std::chrono::milliseconds(0), [this] { sweepFinishedExchanges(); });
    // Even a failure known at once is told as an event: the caller may be validating its menu.
    const auto endSoon = [&pending, loop](Outcome outcome) {
        pending.deadline = loop->addTimer(std::chrono::milliseconds(0),
                                          [&pending, outcome] { pending.finish(outcome); });
    };
    pending.connection = GWConnection::openWithoutWaiting(options_.socketPath);
    if (!pending.connection) {
        endSoon(Outcome::NotConnected);
        return;
    }
    // A new connection's buffer takes a whole request at once; one that does not is a failure.
    if (!pending.connection->send(request, std::chrono::milliseconds(0))) {
        endSoon(Outcome::Failed);
        return;
    }
    pending.readable = loop->watchFd(pending.connection->fd(), IoEvents::Readable,
                                     [&pending](IoEvents) { pending.readReply(); });
    // The limit covers the whole reply; a partial read does not restart it.
    pending.deadline =
        loop->addTimer(options_.replyTimeout, [&pending] { pending.finish(Outcome::Failed); });
}

void QDMAutoUpdateController::sweepFinishedExchanges() {
    exchanges_.remove_if([](const auto& pending) { return pending->isFinished(); });
}

bool QDMAutoUpdateController::isExchanging() const {
    affinity_.check();
    return std::any_of(exchanges_.begin(), exchanges_.end(),
                       [](const auto& pending) { return !pending->isFinished(); });
}

// Both kinds of failure become kGWStateNotConfigured. The state is recorded before done runs, so
// knownState_ already agrees with what the completion receives.
void QDMAutoUpdateController::askState(StateCompletion done) {
    GWMessage request = gw_message(kGWGetStatus);
    request.status.state = kGWStateUnknown;
    exchange(request, true,
             [this, done = std::move(done)](Outcome outcome, const GWMessage& reply) {
                 const std::int32_t state =
                     outcome == Outcome::Replied ? reply.status.state : kGWStateNotConfigured;
                 learnState(state);
                 done(state);
             });
}

void QDMAutoUpdateController::learnState(std::int32_t state) {
    // An empty optional differs from every number, so the first answer counts as a change too.
    const bool changed = knownState_ != state;
    knownState_ = state;
    if (changed && stateObserver_ && !validating_) {
        stateObserver_();
    }
}

void QDMAutoUpdateController::refreshState() {
    affinity_.check();
    if (askingState_) {
        return;
    }
    // Stays set while learnState calls the observer, so an observer that validates its items again
    // does not send another question from inside this answer.
    askingState_ = true;
    askState([this](std::int32_t) { askingState_ = false; });
}

bool QDMAutoUpdateController::validateMenuItem(Action action) {
    affinity_.check();
    if (action == Action::Other) {
        return true;
    }
    // An answer known at once (no run loop) is read below, not told to the validating owner.
    validating_ = true;
    refreshState();
    validating_ = false;
    // Before the first answer both commands are disabled. With kGWStateDownloading known,
    // StartUpdate gives false, and CancelUpdate gives true only while manualStart_ is set.
    const std::int32_t state = knownState_.value_or(kGWStateNotConfigured);
    if (action == Action::StartUpdate) {
        return isStateUsable(state) && !isStateUpdating(state);
    }
    return manualStart_ && isStateCancellable(state) && isStateUpdating(state);
}

void QDMAutoUpdateController::displayAUWindow() {
    if (options_.displayAUWindow) {
        options_.displayAUWindow();
        return;
    }
    notify::DistributedNotificationCenter::defaultCenter().post(kUpdateWindowShowNotification);
}

void QDMAutoUpdateController::startUpdate() {
    affinity_.check();
    askState([this](std::int32_t state) {
        if (!isStateUsable(state)) {
            showError("Tavrel AutoUpdate server cannot update at this time.");
            return;
        }
        if (isStateUpdating(state)) {
            return;
        }
        // Sent from the status completion, so the decision rests on a fresh answer and not on what
        // the menu last saw. A reply with a word other than kGWRefused counts as accepted.
        exchange(gw_message(kGWUpdateNow), false, [this](Outcome outcome, const GWMessage& reply) {
            if (outcome == Outcome::NotConnected) {
                showError("Could not connect to Tavrel AutoUpdate server.");
            } else if (outcome == Outcome::Failed || reply.word == kGWRefused) {
                showError("Could not send update request to Tavrel AutoUpdate server.");
            } else {
                displayAUWindow();
                manualStart_ = true;
            }
            refreshState();
        });
    });
}

void QDMAutoUpdateController::cancelUpdate() {
    affinity_.check();
    // The update may have ended since the menu was validated; if there is nothing left to cancel,
    // the command stops without an alert.
    askState([this](std::int32_t state) {
        if (!isStateUpdating(state) || !isStateCancellable(state)) {
            return;
        }
        exchange(
            gw_message(kGWCancelUpdate), false, [this](Outcome outcome, const GWMessage& reply) {
                if (outcome == Outcome::NotConnected) {
                    showError("Could not connect to Tavrel AutoUpdate server.");
                } else if (outcome == Outcome::Failed || reply.word == kGWRefused) {
                    showError("Could not send cancel update request to Tavrel AutoUpdate server.");
                }
                refreshState();
            });
    });
}

} // namespace tavrel::app
