#include "desktop/qt/auto_update_controller.h"

#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "platform/notify/distributed_center.h"

#include <cstring>

namespace tavrel::app {
namespace {

using namespace autoupdate;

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

QDMAutoUpdateController::~QDMAutoUpdateController() {
    disconnectFromUpdateDaemon();
}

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

bool QDMAutoUpdateController::isStateUpdating(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying || state == kGWStateChecking ||
           state == kGWStateInstalling || state == kGWStateCancelling ||
           state > kGWStateNotConfigured;
}

bool QDMAutoUpdateController::connectToUpdateDaemon() {
    if (updateSocket_) {
        return true;
    }
    updateSocket_ = GWConnection::openWithoutWaiting(options_.socketPath);
    return updateSocket_.has_value();
}

bool QDMAutoUpdateController::sendMessage(const GWMessage& message) {
    return updateSocket_ && updateSocket_->send(message, options_.replyTimeout);
}

bool QDMAutoUpdateController::getReply(GWMessage& reply) {
    return updateSocket_ &&
           updateSocket_->receiveInto(reply, options_.replyTimeout) == GWReceive::Complete;
}

std::int32_t QDMAutoUpdateController::daemonState() {
    GWMessage request = gw_message(kGWGetStatus);
    request.status.state = kGWStateUnknown;
    GWMessage reply{};
    if (!sendMessage(request) || !getReply(reply)) {
        return kGWStateNotConfigured;
    }
    // Sent again with the record just read, the request is parked by the daemon until its state
    // changes; closing the connection right after ends that wait.
    request.status = reply.status;
    if (!sendMessage(request)) {
        return kGWStateNotConfigured;
    }
    return reply.status.state;
}

std::int32_t QDMAutoUpdateController::queryDaemonState() {
    if (!connectToUpdateDaemon()) {
        return kGWStateNotConfigured;
    }
    const std::int32_t state = daemonState();
    disconnectFromUpdateDaemon();
    return state;
}

bool QDMAutoUpdateController::isUpdateAvailable() {
    return isStateUsable(queryDaemonState());
}

bool QDMAutoUpdateController::isCancelAvailable() {
    return isStateCancellable(queryDaemonState());
}

bool QDMAutoUpdateController::isUpdating() {
    return isStateUpdating(queryDaemonState());
}

bool QDMAutoUpdateController::validateMenuItem(Action action) {
    switch (action) {
    case Action::StartUpdate:
        return isUpdateAvailable() && !isUpdating();
    case Action::CancelUpdate:
        return manualStart_ && isCancelAvailable() && isUpdating();
    case Action::Other:
        return true;
    }
    return true;
}

bool QDMAutoUpdateController::request(std::uint32_t command) {
    GWMessage reply{};
    return sendMessage(gw_message(command)) && getReply(reply) && reply.word != kGWRefused;
}

void QDMAutoUpdateController::displayAUWindow() {
    if (options_.displayAUWindow) {
        options_.displayAUWindow();
        return;
    }
    notify::DistributedNotificationCenter::defaultCenter().post(kUpdateWindowShowNotification);
}

void QDMAutoUpdateController::startUpdate() {
    if (!isUpdateAvailable()) {
        showError("Tavrel AutoUpdate server cannot update at this time.");
        return;
    }
    if (isUpdating()) {
        return;
    }
    if (!connectToUpdateDaemon()) {
        showError("Could not connect to Tavrel AutoUpdate server.");
        return;
    }
    if (!request(kGWUpdateNow)) {
        showError("Could not send update request to Tavrel AutoUpdate server.");
        disconnectFromUpdateDaemon();
        return;
    }
    displayAUWindow();
    disconnectFromUpdateDaemon();
    manualStart_ = true;
}

void QDMAutoUpdateController::cancelUpdate() {
    if (!isUpdating() || !isCancelAvailable()) {
        return;
    }
    if (!connectToUpdateDaemon()) {
        showError("Could not connect to Tavrel AutoUpdate server.");
    } else if (!request(kGWCancelUpdate)) {
        showError("Could not send cancel update request to Tavrel AutoUpdate server.");
    }
    disconnectFromUpdateDaemon();
}

} // namespace tavrel::app
