/*
 * Turns an on-access notification record into a threat report, applies the configured delete or
 * move to the file, and passes the report to the threat list, the logs and the alert notification.
 * Records enter through the free function at the end, which hands them to the one registered
 * handling, so setProcessHandling must run first. A multi-component threat with disinfection
 * enabled is not logged at once: a clean-up scan is started on a worker, and logging follows when
 * a threat event carrying a scan identifier comes back. Two maps carry state between calls: recent
 * moves keyed by old path, and running clean-up requests keyed by request identifier.
 */
#include "scanserver/onaccesshandling/on_access_handling.h"

#include "clients/scanserver/scan_server_constants.h"
#include "clients/serverlog/server_log.h"
#include "clients/serverlog/server_log_relay.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "scanserver/productlog/ss_log.h"
#include "scanserver/workerpool/scan_worker_pool.h"

namespace tavrel::onaccesshandling {

namespace {

namespace kit = scankit;
namespace sc = scanclient;

constexpr int kProductLogLevel = 5;

// Not owned. The destructor clears it, so the registered object may be destroyed without an
// explicit reset.
OnAccessHandling* gProcessHandling = nullptr;

// Gives nullopt both for a missing key and for a value that is not a string, so callers can
// compare the result directly: an absent field never equals an expected text.
std::optional<std::string> stringField(const pl::Dictionary& dictionary, std::string_view name) {
    const auto found = dictionary.find(name);
    if (found == dictionary.end() || !found->second.isString()) {
        return std::nullopt;
    }
    return *found->second.ifString();
}

void logError(std::string_view text) {
    log::log(nullptr, log::Level::Error, text);
}

// Action numbers of the alert's own action code.
std::optional<std::uint32_t> actionForAlertCode(std::int32_t code) {
    // Codes outside these three add no action to the report. Code 6 yields
    // DisinfectionUnavailable, while code 3 yields nullopt and leaves the list empty at that
    // point.
    switch (code) {
    case 1:
        return kit::QDMThreatActionDisinfected;
    case 6:
        return kit::QDMThreatActionDisinfectionUnavailable;
    case 7:
        return kit::QDMThreatActionDisinfectionFailed;
    default:
        return std::nullopt;
    }
}

constexpr std::int32_t kAlertCodeDisinfected = 1;

} // namespace

OnAccessOutputs daemonOutputs() {
    // Each output is an optional function: the code that uses them tests for null first, so a test
    // can leave one out or replace it.
    OnAccessOutputs outputs;
    outputs.postAlert = [](const std::string& name, const pl::Dictionary& userInfo) {
        std::string error;
        if (!notify::DistributedNotificationCenter::defaultCenter().post(kOnAccessAlertNotification,
                                                                         name, userInfo, &error)) {
            logError("could not post " + pl::key(kOnAccessAlertNotification) + ": " + error);
        }
    };
    // Never from the main thread itself: it serves the socket the record goes to.
    auto relay = std::make_shared<serverlog::ServerLogRelay>();
    // The lambda shares ownership of the relay, which therefore lives as long as some copy of
    // these outputs does.
    outputs.sendServerLog = [relay](const std::string& text) {
        relay->send(text,
                    static_cast<std::int32_t>(notification::Source::ScanServerOnAccessThreatText));
    };
    outputs.writeProductLog = [](const std::string& text) {
        ss_log_log(kProductLogLevel, kOnAccessLogSourceId, text);
    };
    // Filled by the handling itself: it owns the system-log client.
    outputs.writeSystemLog = nullptr;
    // With writeSystemLog null, logOnAccessThreatStringToSyslog falls back to its own client,
    // created at the first system-log record.
    return outputs;
}

OnAccessHandling::OnAccessHandling(Environment environment) : environment_(std::move(environment)) {
    // A scanner supplied by the caller counts as loaded, so subtypeName does not replace it with
    // one built from the list path.
    if (environment_.pxrScanner) {
        pxrLoaded_ = true;
    }
}

OnAccessHandling::~OnAccessHandling() {
    // Only the registered object clears the pointer; destroying another instance leaves the
    // registration alone.
    if (gProcessHandling == this) {
        gProcessHandling = nullptr;
    }
}

void OnAccessHandling::setProcessHandling(OnAccessHandling* handling) {
    gProcessHandling = handling;
}

OnAccessHandling* OnAccessHandling::processHandling() {
    return gProcessHandling;
}

std::chrono::steady_clock::time_point OnAccessHandling::now() const {
    // An injected clock lets the expiry of moved files be driven without waiting.
    return environment_.clock ? environment_.clock() : std::chrono::steady_clock::now();
}

std::optional<std::string> OnAccessHandling::subtypeName(std::int32_t subtype) {
    // The list is loaded at the first controlled-application alert rather than at construction.
    // The flag is set before loading, so there is one attempt for the life of the object.
    if (!pxrLoaded_) {
        pxrLoaded_ = true;
        environment_.pxrScanner =
            std::make_shared<kit::KVQPXRScanner>(paths::resolve(kPXRListPath));
    }
    // The subtype is signed in the record but the lookup takes an unsigned number; without this
    // test -1 would be looked up as 4294967295.
    if (!environment_.pxrScanner || subtype < 0) {
        return std::nullopt;
    }
    return environment_.pxrScanner->getNameForSubtype(static_cast<std::uint32_t>(subtype));
}

void OnAccessHandling::onaccessDetection(const notification::NotificationRecord& record) {
    affinity_.check();
    // 1. The clean-up settings.
    const pl::Dictionary preferences = dictionaryWithOnAccessPreferences();

    // 3 to 8. Name, location, file path and date; a record that cannot give them is dropped.
    AlertRefusal refusal = AlertRefusal::Path;
    const std::optional<OnAccessAlert> alert = readOnAccessAlert(record, &refusal);
    if (!alert) {
        switch (refusal) {
        case AlertRefusal::PathLength:
            logError("error: invalid path length " + std::to_string(record.body.threat.pathLen) +
                     ": '" + printablePathField(record) + "'");
            break;
        case AlertRefusal::Path:
            logError("error: invalid path / location: '" + printablePathField(record) + "'");
            break;
        case AlertRefusal::Name:
            logError("error: invalid threat name for '" + printablePathField(record) + "'");
            break;
        }
        return;
    }

    // 2. Threat class and the controlled-application fields.
    ThreatReportFields fields;
    if (alert->threatType == notification::kThreatTypeControlledApplication) {
        fields.threatClass = kit::QDMThreatClassControlledApplication;
        fields.longName = alert->longName;
        fields.subType = subtypeName(alert->subtype);
        fields.subTypeNum = alert->subtype;
    } else {
        fields.threatClass = alert->threatType == notification::kThreatTypeVirus ? 2 : -1;
        fields.longName = std::string();
        fields.subType = std::string();
    }
    fields.name = alert->name;
    fields.filePath = alert->filePath;
    // The alert's location is a suffix to the file path: path "/a/b.zip" with location "X" gives
    // "/a/b.zipX". An empty location leaves just the path.
    fields.location = alert->filePath + alert->location;
    fields.date = alert->date;

    // 9. The on-access service's own action.
    if (const auto action = actionForAlertCode(alert->action)) {
        // The service's own result goes in first, so the action list reads in order of events:
        // code 7 followed by a successful delete gives DisinfectionFailed, then Deleted.
        fields.actions.push_back(*action);
    }

    // 10. The non-disinfection action, for a single-component threat left infected.
    const bool multiComponent = (alert->flags & notification::kFlagMultiComponent) != 0;
    // A disinfected file is left in place, and a multi-component threat is left to the clean-up
    // scan of step 13, so neither is deleted or moved here.
    if (!multiComponent && alert->action != kAlertCodeDisinfected) {
        const std::string action = nonDisinfectAction(preferences);
        if (action == commonsettings::kNonDisinfectActionDelete) {
            fields.actions.push_back(onaccessDeleteFile(alert->filePath)
                                         ? kit::QDMThreatActionDeleted
                                         : kit::QDMThreatActionDeleteFailed);
        } else if (action == commonsettings::kNonDisinfectActionMove) {
            const std::string folder = infectedFolder(preferences);
            // A file already inside the infected folder stays where it is, and no move action is
            // recorded for it.
            if (!isInsideFolder(alert->filePath, folder)) {
                std::optional<std::string> moved;
                // The folder is checked before the move. If the check fails, moved stays empty and
                // the report says MoveFailed, the same as when the move itself fails.
                if (kit::QDMFileManager::defaultManager().ensureTransferFolderExists(folder)) {
                    moved = onaccessMoveFile(alert->filePath, folder);
                } else {
                    logError("error: the infected-files folder '" + folder +
                             "' is not a folder of root's");
                }
                if (moved) {
                    fields.actions.push_back(kit::QDMThreatActionMoved);
                    // The original values must be saved before the next lines overwrite them. The
                    // location is then rebuilt on the new path with the same suffix, so
                    // "/a/b.zipX" moved to "/q/b.zip" becomes "/q/b.zipX".
                    fields.originalLocation = fields.location;
                    fields.originalPath = fields.filePath;
                    fields.filePath = *moved;
                    fields.location = *moved + alert->location;
                } else {
                    fields.actions.push_back(kit::QDMThreatActionMoveFailed);
                }
            }
        }
    }

    // 11. The report.
    fields.isSingleComponent = !multiComponent;
    fields.isDisinfectable = (alert->flags & notification::kFlagDisinfectable) != 0;
    fields.isFullScanRequired = (alert->flags & notification::kFlagFullScanRequired) != 0;
    fields.isRebootRequired = (alert->flags & notification::kFlagRebootRequired) != 0;
    std::string error;
    const std::optional<pl::Dictionary> report = reportForThreat(fields, &error);
    // Without a report there is nothing to list, log or post, so handling ends here; a delete or
    // move done above is not undone.
    if (!report) {
        logError("error: " + error);
        return;
    }

    // 12. Listed as a root worker's report.
    std::optional<std::uint64_t> identifier;
    // The identifier stays empty without a threat list, or when the list returns none; step 13
    // then has no threat to start a scan for.
    if (environment_.threatList != nullptr) {
        identifier = environment_.threatList->handleThreatDetailsMessage(
            *report, quarantine::WorkerPrivilege::Root);
    }

    // 13. A multi-component threat with disinfection gets a clean-up scan, which logs it.
    pl::Dictionary userInfo = *report;
    if (enableDisinfect(preferences) && multiComponent) {
        if (identifier) {
            onaccessCleanupStart(*identifier);
        }
        userInfo[pl::key(kit::QDMThreatOnAccessCleanupStarted)] = true;
    } else {
        logOnAccessThreatEvent(*report);
    }

    // 14. The alert.
    if (environment_.outputs.postAlert) {
        environment_.outputs.postAlert(alert->name, userInfo);
    }
}

bool OnAccessHandling::onaccessDeleteFile(const std::string& path) {
    affinity_.check();
    const kit::QDMFileManager& files = kit::QDMFileManager::defaultManager();
    // A file that is already gone counts as deleted, so the report says Deleted and not
    // DeleteFailed.
    if (!files.fileExistsAtPath(path)) {
        return true;
    }
    return files.removeFileAtPath(path);
}

void OnAccessHandling::forgetExpiredMovedFiles() {
    affinity_.check();
    const auto current = now();
    std::erase_if(onAccessMovedFiles_, [current](const auto& entry) {
        // An entry expires once its age reaches the lifetime exactly, not only when it exceeds it.
        return current - entry.second.madeAt >= kMovedFileLifetime;
    });
}

std::size_t OnAccessHandling::movedFileCount() {
    affinity_.check();
    forgetExpiredMovedFiles();
    return onAccessMovedFiles_.size();
}

std::optional<std::string> OnAccessHandling::onaccessMoveFile(const std::string& path,
                                                              const std::string& folder) {
    affinity_.check();
    // Expired entries go first, so the lookup below cannot answer with a move that is too old.
    forgetExpiredMovedFiles();
    const kit::QDMFileManager& files = kit::QDMFileManager::defaultManager();
    if (!files.fileExistsAtPath(path)) {
        // Several alerts can name the same file. Once the first has moved it, a later one finds
        // the path empty and gets the remembered new path, so it too reports Moved. An unknown
        // missing path falls through to the move call, whose failure gives nullopt.
        if (const auto known = onAccessMovedFiles_.find(path); known != onAccessMovedFiles_.end()) {
            return known->second.newPath;
        }
    }
    std::optional<std::string> moved = files.movePreservingPermissionsToFolderNewPath(path, folder);
    if (!moved || moved->empty()) {
        return std::nullopt;
    }
    // A new file that appears at the same old path is moved afresh, and its entry replaces the
    // earlier one with a new time. Answering from the map does not renew the time.
    onAccessMovedFiles_[path] = MovedFile{*moved, now()};
    return moved;
}

// Starts a scan of all paths the threat list holds for this threat and returns the request
// identifier. Returns nullopt, with nothing registered, when the list, the pool, the paths or a
// worker is lacking.
std::optional<std::string> OnAccessHandling::onaccessCleanupStart(std::uint64_t threatIdentifier) {
    affinity_.check();
    if (environment_.threatList == nullptr || environment_.workerPool == nullptr) {
        return std::nullopt;
    }
    const std::vector<std::string> paths =
        environment_.threatList->pathsForThreatID(threatIdentifier);
    if (paths.empty()) {
        return std::nullopt;
    }
    const std::string requestIdentifier = kit::QDMScan::uniqueIdentifier();
    pl::Array filenames;
    for (const auto& path : paths) {
        filenames.emplace_back(path);
    }
    const pl::Dictionary message{
        {pl::key(sc::kScanMessageTypeKey), pl::key(sc::kScanMessageScanFiles)},
        {pl::key(sc::kScanIdentifierKey), requestIdentifier},
        {pl::key(sc::kFilenamesKey), std::move(filenames)},
        {pl::key(kit::QDMScanConfigurationOptions), scanConfigOptionsForOnAccess()}};

    std::shared_ptr<scanserver::ScanWorker> worker = environment_.workerPool->workerForUser(0, 0);
    if (!worker) {
        return std::nullopt;
    }
    if (environment_.dispatcher != nullptr) {
        worker->setDelegate(environment_.dispatcher);
    }
    CleanupRequest request;
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    // Both observers are limited to this worker and are registered before the message is sent, so
    // an early stop or termination is not missed. Each lambda holds its own copy of the
    // identifier, since the local one ends with this call.
    request.messages = center.addObserver(
        pl::key(scanserver::kScanWorkerDidReceiveMessageNotification), worker.get(),
        [this, requestIdentifier](const notify::LocalNotification& notification) {
            workerMessage(requestIdentifier, notification.userInfo);
        });
    request.termination =
        center.addObserver(pl::key(scanserver::kScanWorkerDidTerminateNotification), worker.get(),
                           [this, requestIdentifier](const notify::LocalNotification&) {
                               endCleanupRequest(requestIdentifier);
                           });
    request.worker = scanserver::WorkerLease(worker);
    // Stored before sending, so that a reply can find the request. The entry holds the worker's
    // lease and both observers until endCleanupRequest removes it.
    onAccessCleanupRequests_[requestIdentifier] = std::move(request);
    worker->sendMessage(message);
    return requestIdentifier;
}

void OnAccessHandling::workerMessage(const std::string& requestIdentifier,
                                     const pl::Dictionary& message) {
    affinity_.check();
    // Both fields must match: a stop message for another scan on the same worker must not end this
    // request.
    if (stringField(message, sc::kScanMessageTypeKey) == pl::key(sc::kScanMessageStopped) &&
        stringField(message, sc::kScanIdentifierKey) == requestIdentifier) {
        endCleanupRequest(requestIdentifier);
    }
}

void OnAccessHandling::endCleanupRequest(const std::string& requestIdentifier) {
    affinity_.check();
    const auto found = onAccessCleanupRequests_.find(requestIdentifier);
    // A request can be ended by its stop message, by the worker's termination or by a threat
    // event, in any order. The first one removes the entry and later ones return here.
    if (found == onAccessCleanupRequests_.end()) {
        return;
    }
    // The request's observers may be the caller: they go from the loop, after this call.
    auto ended = std::make_shared<CleanupRequest>(std::move(found->second));
    onAccessCleanupRequests_.erase(found);
    // The lease is given up at once, while the observers wait for the posted task.
    ended->worker.reset();
    if (environment_.loop != nullptr) {
        // The empty task exists only for its capture: it holds the last reference, so the
        // observers are destroyed when the loop drops the task. This also keeps alive the
        // identifier passed in by reference, which may belong to an observer's lambda.
        environment_.loop->post([ended] {});
    }
}

void OnAccessHandling::onaccessThreatEventReceived(const pl::Dictionary& event) {
    affinity_.check();
    const std::optional<std::string> scanIdentifier = stringField(event, sc::kScanIdentifierKey);
    // An event without a scan identifier is ignored altogether and is not logged.
    if (!scanIdentifier) {
        return;
    }
    // An identifier that matches no running request does no harm here, and the event is still
    // logged.
    endCleanupRequest(*scanIdentifier);
    logOnAccessThreatEvent(event);
}

void OnAccessHandling::logOnAccessThreatEvent(const pl::Dictionary& event) {
    const std::string text = kit::threatLogString(event);
    if (environment_.outputs.sendServerLog) {
        environment_.outputs.sendServerLog(text);
    }
    if (environment_.outputs.writeProductLog) {
        environment_.outputs.writeProductLog(text + "\n\n");
    }
    // The preferences are read again for each event, because a clean-up result can arrive long
    // after the alert that started it.
    if (logIntoSyslog(dictionaryWithOnAccessPreferences())) {
        logOnAccessThreatStringToSyslog(text + "\n\n");
    }
}

void OnAccessHandling::logOnAccessThreatStringToSyslog(const std::string& text) {
    // Threat names and paths may hold bytes that are not valid UTF-8; they are replaced before
    // either system-log route sees the text.
    const std::string readable = pl::replaceInvalidUtf8(text);
    if (environment_.outputs.writeSystemLog) {
        environment_.outputs.writeSystemLog(readable);
        return;
    }
    if (!systemLogClient_) {
        systemLogClient_ = std::make_unique<log::Client>(
            pl::key(kOnAccessLogSourceId), pl::key(kOnAccessLogSourceId), log::Options::None);
    }
    asl_log_separate_lines(systemLogClient_.get(), log::Level::Notice, readable.c_str());
}

} // namespace tavrel::onaccesshandling

void KVQQuarantineServer_handleOnAccessAlert(
    const tavrel::notification::NotificationRecord& record) {
    // With no handling registered the record is dropped silently.
    if (auto* handling = tavrel::onaccesshandling::OnAccessHandling::processHandling()) {
        handling->onaccessDetection(record);
    }
}
