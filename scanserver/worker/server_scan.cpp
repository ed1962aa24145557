/*
 * Turns a client's archived start message into a running scan and translates what the kit reports
 * into messages on the worker's connection. The kit drives it through overrides: setExecutor hooks
 * the scan to its executor's events, each live status is compared with the scan's own values
 * before the base class stores it, and completion becomes the stop message. The starting thread
 * and the kit's thread meet in announcingLog_ and heldStop_, both under announceMutex_, which
 * decide who sends the stop.
 */
#include "scanserver/worker/server_scan.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/scan_localization.h"
#include "platform/ipc/exception.h"

namespace tavrel::scanworker {

std::shared_ptr<ServerScan>
ServerScan::scanWithStartMessage(const pl::Dictionary& message,
                                 std::shared_ptr<scanclient::IPCConnection> connection) {
    // A message of another type is no error and gives null, while a start message whose scan data
    // is absent or not a data value raises, so the caller must handle both outcomes.
    const auto type = message.find(scanclient::kScanMessageTypeKey);
    if (type == message.end() || type->second.stringOr("") != scanclient::kScanMessageStart) {
        return nullptr;
    }
    const auto archive = message.find(scanclient::kScanArchivedKey);
    if (archive == message.end() || !archive->second.isData()) {
        throw ns::Exception(scankit::NSInvalidUnarchiveOperationException,
                            "start message without scan data");
    }
    scankit::QDMKeyedUnarchiver unarchiver;
    // The archive names the class the client encoded; mapping that name to ServerScan makes the
    // decoder build this subclass, so the kit's calls reach the overrides below.
    unarchiver.setClassForClassName(std::string(scanclient::kIPCScanClassName),
                                    [] { return std::make_shared<ServerScan>(); });
    auto scan = std::static_pointer_cast<ServerScan>(
        unarchiver.decodeRootObject(*archive->second.ifData()));
    scan->setConnection(std::move(connection));
    return scan;
}

void ServerScan::startAndAnnounceLog() {
    {
        // Raised before start(), because the run may complete on the kit's thread before start()
        // returns; raised later, such a stop would go out ahead of "LogCreated".
        std::lock_guard lock(announceMutex_);
        announcingLog_ = true;
    }
    start();
    const auto log = getLocalLog();
    const auto current = connection();
    if (log && current) {
        current->sendMessage(pl::Dictionary{
            {pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageLogCreated},
            {pl::key(scanclient::kScanIdentifierKey), identifier()},
            {pl::key(scanclient::kScanLogfileKey), *log}});
    }
    // Clearing the flag and taking the held stop under one lock leaves no gap: a completion either
    // stored its message before this point and is sent below, or finds the flag down and sends its
    // own. It is held and sent even when there was no log to announce.
    std::optional<pl::Dictionary> held;
    {
        std::lock_guard lock(announceMutex_);
        announcingLog_ = false;
        held.swap(heldStop_);
    }
    if (held && current) {
        current->sendMessage(*held);
    }
}

void ServerScan::didReceiveMessage(const pl::Dictionary& message) {
    const auto type = message.find(scanclient::kScanMessageTypeKey);
    if (type != message.end() && type->second.stringOr("") == scanclient::kScanMessageCancel) {
        cancel();
    }
}

void ServerScan::setExecutor(std::shared_ptr<scankit::QDMScanExecutor> executor) {
    // Dropped first, so events of a former executor no longer reach this scan, also when the new
    // executor is null.
    eventObservation_.reset();
    if (executor) {
        // The registration is a member of the scan, so a strong pointer in its callback would keep
        // the scan alive through itself. Locking it per event also keeps the scan alive while the
        // event is handled.
        std::weak_ptr<ServerScan> weak = std::static_pointer_cast<ServerScan>(shared_from_this());
        eventObservation_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
            pl::key(scankit::QDMEventNotification), executor.get(),
            [weak](const notify::LocalNotification& notification) {
                if (auto self = weak.lock()) {
                    self->scanEventNotification(notification.userInfo);
                }
            });
        const std::vector<std::string> languages = requestedLocalizations();
        executor->setLocalizer(std::make_shared<scankit::ScanLocalization>(languages));
    }
    QDMIPCScan::setExecutor(std::move(executor));
}

void ServerScan::scanEventNotification(const pl::Dictionary& event) {
    const auto current = connection();
    const auto severity = event.find(scankit::QDMEventSeverity);
    if (!current || severity == event.end() ||
        severity->second.stringOr("") != scankit::QDMEventSeverityThreat) {
        return;
    }
    // Tags a copy, since the event dictionary belongs to the notification and other observers may
    // read it.
    pl::Dictionary tagged = event;
    tagged[pl::key(scanclient::kScanIdentifierKey)] = identifier();
    current->sendMessage(tagged);
}

std::optional<pl::Dictionary>
ServerScan::dictionaryFromScanStatus(const pl::Dictionary& status) const {
    pl::Dictionary changed;
    // A key missing from the status counts as unchanged, so copy, called only after this returned
    // true, can rely on finding it.
    const auto differs = [&](std::string_view name) {
        const auto found = status.find(name);
        return found != status.end() && !(found->second == valueForKey(name));
    };
    const auto copy = [&](std::string_view name) {
        changed[pl::key(name)] = status.find(name)->second;
    };
    // Goes along with either file counter, changed or not; an absent name is sent as an empty
    // string.
    const auto largeFileName = [&] {
        const auto found = status.find(scankit::QDMScanLargeFileNameKey);
        changed[pl::key(scankit::QDMScanLargeFileNameKey)] =
            found != status.end() ? found->second : pl::Value(std::string());
    };
    if (differs(scankit::QDMScanFilesRemainingKey)) {
        copy(scankit::QDMScanFilesRemainingKey);
    }
    if (differs(scankit::QDMScanFilesScannedKey)) {
        copy(scankit::QDMScanFilesScannedKey);
        largeFileName();
    }
    if (differs(scankit::QDMScanLargeFileKey)) {
        copy(scankit::QDMScanLargeFileKey);
        largeFileName();
    }
    for (const auto name : {scankit::QDMScanThreatsKey, scankit::QDMScanErrorsKey,
                            scankit::QDMScanExecutionStateKey}) {
        if (differs(name)) {
            copy(name);
        }
    }
    // Tested before the type and identifier are added, as with them the dictionary would never be
    // empty. If only the scanned count goes from 1 to 2, the message holds four entries: count,
    // large file name, type and identifier.
    if (changed.empty()) {
        return std::nullopt;
    }
    changed[pl::key(scanclient::kScanMessageTypeKey)] = scanclient::kScanMessageProgress;
    changed[pl::key(scanclient::kScanIdentifierKey)] = identifier();
    return changed;
}

void ServerScan::updateStatusFromLiveStatus(const pl::Dictionary& status) {
    // Must precede the base class call, which takes over the new status; compared afterwards,
    // nothing would differ and no progress would be sent.
    if (const auto current = connection()) {
        if (auto progress = dictionaryFromScanStatus(status)) {
            current->sendMessage(*progress);
        }
    }
    QDMIPCScan::updateStatusFromLiveStatus(status);
}

void ServerScan::scanExecutionCompletedWithStatus(const pl::Dictionary& status) {
    QDMIPCScan::scanExecutionCompletedWithStatus(status);
    // Set before the message leaves, so whoever reacts to "ScanStopped" already finds hasStopped()
    // true.
    stopped_ = true;
    const auto complete = status.find(scankit::QDMScanCompleteKey);
    sendStopped(
        pl::Dictionary{{pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageStopped},
                       {pl::key(scanclient::kScanIdentifierKey), identifier()},
                       {pl::key(scanclient::kScanCompleteKey),
                        complete != status.end() ? complete->second.integerOr(0) : 0}});
}

void ServerScan::sendStopped(const pl::Dictionary& message) {
    {
        // The lock covers the decision only and is released before sending.
        std::lock_guard lock(announceMutex_);
        if (announcingLog_) {
            heldStop_ = message;
            return;
        }
    }
    if (const auto current = connection()) {
        current->sendMessage(message);
    }
}

} // namespace tavrel::scanworker
