#include "scanserver/qserver/client_update.h"

#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/threat_keys.h"
#include "scanserver/client/scan_server_constants.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/quarantine/threat_list_keys.h"
#include "scanserver/quarantine/threat_merge.h"

namespace tavrel::qserver {

namespace sc = scanclient;
namespace kit = scankit;

namespace {

pl::Array pathArray(const std::vector<std::string>& paths) {
    pl::Array array;
    array.reserve(paths.size());
    for (const auto& path : paths) {
        array.emplace_back(path);
    }
    return array;
}

bool isMaskedAway(const pl::Value* path, const std::set<std::string, std::less<>>& accessible) {
    const std::string* text = path != nullptr ? path->ifString() : nullptr;
    return text != nullptr && !accessible.contains(*text);
}

void maskIfPresent(pl::Dictionary& dictionary, std::string_view name) {
    if (const auto found = dictionary.find(name); found != dictionary.end()) {
        found->second = pl::key(kMaskedText);
    }
}

} // namespace

KVQQuarantineClientUpdate::KVQQuarantineClientUpdate(RunLoop& loop,
                                                     std::shared_ptr<sc::IPCConnection> client,
                                                     quarantine::QuarantineThreatList& threatList,
                                                     scanserver::ScanWorkerPool& pool)
    : loop_(loop), connection_(std::move(client)), threatList_(threatList), pool_(pool) {}

KVQQuarantineClientUpdate::~KVQQuarantineClientUpdate() = default;

void KVQQuarantineClientUpdate::sendThreatListWithIDs(
    const std::vector<std::uint64_t>& identifiers) {
    pl::Array threats;
    for (auto& threat : threatList_.threatsWithIDs(identifiers)) {
        threats.emplace_back(std::move(threat));
    }
    connection_->sendThreatInfoList(threats);
}

void KVQQuarantineClientUpdate::sendFilteredThreatListWithIDs(
    const std::vector<std::uint64_t>& identifiers) {
    for (const std::uint64_t identifier : identifiers) {
        if (pendingSet_.insert(identifier).second) {
            pendingIDs_.push_back(identifier);
        }
    }
    pendingRequest_ = true;
    if (!isChecking()) {
        requestFileAccessCheck();
    }
}

void KVQQuarantineClientUpdate::sendFilteredThreatList() {
    pendingAll_ = true;
    pendingRequest_ = true;
    if (!isChecking()) {
        requestFileAccessCheck();
    }
}

void KVQQuarantineClientUpdate::requestFileAccessCheck() {
    // The whole list holds every id still listed that was pushed meanwhile.
    threatIDs_ = pendingAll_ ? threatList_.allThreatIDs() : std::move(pendingIDs_);
    pendingIDs_.clear();
    pendingSet_.clear();
    pendingAll_ = false;
    pendingRequest_ = false;
    const std::vector<std::string> paths = threatList_.pathsForThreatIDs(threatIDs_);
    requestID_ = kit::QDMScan::uniqueIdentifier();

    auto worker = pool_.workerForUser(connection_->uid(), connection_->gid());
    const scanserver::ScanWorker* observed = worker.get();
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    messageObservation_ =
        center.addObserver(pl::key(scanserver::kScanWorkerDidReceiveMessageNotification), observed,
                           [this](const notify::LocalNotification& notification) {
                               scanWorkerMessageNotification(notification.userInfo);
                           });
    // The worker's end: nothing is sent for this check; what waits gets the next one.
    terminationObservation_ =
        center.addObserver(pl::key(scanserver::kScanWorkerDidTerminateNotification), observed,
                           [this](const notify::LocalNotification&) { finishedFileAccessCheck(); });
    worker_ = scanserver::WorkerLease(std::move(worker));
    worker_->sendMessage(
        pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageCheckFileAccess},
                       {pl::key(sc::kFilenamesKey), pathArray(paths)},
                       {pl::key(sc::kScanIdentifierKey), *requestID_}});
}

void KVQQuarantineClientUpdate::scanWorkerMessageNotification(const pl::Dictionary& message) {
    const std::string* type = quarantine::stringFor(message, sc::kScanMessageTypeKey);
    const std::string* identifier = quarantine::stringFor(message, sc::kScanIdentifierKey);
    if (type == nullptr || *type != sc::kScanMessageCheckFileAccess || identifier == nullptr ||
        !requestID_ || *identifier != *requestID_) {
        return;
    }
    std::set<std::string, std::less<>> accessible;
    if (const pl::Value* names = quarantine::valueFor(message, sc::kFilenamesKey)) {
        if (const pl::Array* list = names->ifArray()) {
            for (const pl::Value& name : *list) {
                if (const std::string* text = name.ifString()) {
                    accessible.insert(*text);
                }
            }
        }
    }
    connection_->sendThreatInfoList(
        filteredThreatList(threatList_.threatsWithIDs(threatIDs_), accessible));
    finishedFileAccessCheck();
}

void KVQQuarantineClientUpdate::finishedFileAccessCheck() {
    // Safe inside the notification being handled: the centre keeps a running handler alive.
    messageObservation_.reset();
    terminationObservation_.reset();
    worker_.reset();
    requestID_.reset();
    threatIDs_.clear();
    if (pendingRequest_) {
        requestFileAccessCheck();
    }
}

pl::Array KVQQuarantineClientUpdate::filteredThreatList(
    const std::vector<pl::Dictionary>& threats,
    const std::set<std::string, std::less<>>& accessible) {
    pl::Array filtered;
    filtered.reserve(threats.size());
    for (const pl::Dictionary& listed : threats) {
        pl::Dictionary threat = quarantine::mutableDictionaryDeepCopy(listed);
        bool masked = false;
        const auto components = threat.find(kit::QDMThreatComponents);
        pl::Array* list = components != threat.end() ? components->second.ifArray() : nullptr;
        pl::Array noComponents;
        for (pl::Value& element : list != nullptr ? *list : noComponents) {
            pl::Dictionary* component = element.ifDictionary();
            if (component == nullptr ||
                !isMaskedAway(quarantine::valueFor(*component, kit::QDMThreatComponentFilePath),
                              accessible)) {
                continue;
            }
            masked = true;
            maskIfPresent(*component, kit::QDMThreatComponentFilePath);
            (*component)[pl::key(kit::QDMThreatComponentLocationInformation)] =
                pl::key(kMaskedText);
            maskIfPresent(*component, kit::QDMThreatComponentOriginalFilePath);
            maskIfPresent(*component, kit::QDMThreatComponentOriginalLocation);
        }
        if (masked) {
            // The same file's name, elsewhere in the threat.
            if (isMaskedAway(quarantine::valueFor(threat, kit::QDMEventFilePath), accessible)) {
                maskIfPresent(threat, kit::QDMEventFilePath);
            }
            quarantine::eraseKey(threat, kit::QDMThreatSerialisation);
        }
        filtered.emplace_back(std::move(threat));
    }
    return filtered;
}

} // namespace tavrel::qserver
