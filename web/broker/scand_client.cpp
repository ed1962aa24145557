#include "web/broker/scand_client.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/logger/logger.h"
#include "web/broker/service_announcements.h"

namespace tavrel::web {

namespace {

const char* poolName(std::int32_t poolType) {
    return poolType == scand::kWebPoolType ? scand::kWebScanPoolName : scand::kOnDemandScanPoolName;
}

// The protocol is found by name, so it is registered before the first client names it.
std::string scandProtocolName() {
    return scand::ZTKScanProtocol().name();
}

} // namespace

std::unique_ptr<TavrelScanDClient> TavrelScanDClient::create(TavrelScanDClientProtocol* delegate,
                                                             std::int32_t poolType) {
    if (poolType != scand::kWebPoolType && poolType != scand::kFilePoolType) {
        return nullptr;
    }
    return std::unique_ptr<TavrelScanDClient>(new TavrelScanDClient(delegate, poolType));
}

TavrelScanDClient::TavrelScanDClient(TavrelScanDClientProtocol* delegate, std::int32_t poolType)
    : TavrelDistantObject(poolName(poolType), scandProtocolName(), std::nullopt),
      delegate_(delegate), poolType_(poolType) {
    // The scanning service runs as root; a pool of anybody else would decide what passes.
    setTrustedServerUids({0});
    // A busy proxy asks for many lookups and scans in one pass of its loop: one write for all.
    setBatchesCallsSentWithoutWaiting(true);
    resultObservation_ = observeServiceAnnouncements(
        scand::kScanResultsNotification, {},
        [this](const notify::DistributedNotification& notification) {
            scanCompleted(notification);
        },
        remoteServerName());
}

TavrelScanDClient::~TavrelScanDClient() {
    resultObservation_ = {};
}

void TavrelScanDClient::fillRequest(const std::string& scanId,
                                    std::shared_ptr<ipc::DistantObject> scanHelper,
                                    std::int32_t fileHandle, const std::string& resourceName,
                                    std::optional<pl::Dictionary> scanOptions, pl::Data buffer) {
    if (scanRequest_ == nullptr) {
        scanRequest_ = std::make_shared<scand::ZTKScanRequest>();
    }
    scanRequest_->scanType =
        poolType_ == scand::kWebPoolType ? scand::kScanTypeBuffer : scand::kScanTypeStream;
    scanRequest_->proxy = std::move(scanHelper);
    scanRequest_->fileHandle = fileHandle;
    scanRequest_->fileName = resourceName;
    scanRequest_->networkBuffer = std::move(buffer);
    scanRequest_->scanID = scanId;
    scanRequest_->scanOptions = std::move(scanOptions);
}

bool TavrelScanDClient::submitScan(const std::string& scanId,
                                   std::shared_ptr<ipc::DistantObject> scanHelper,
                                   std::int32_t fileHandle, const std::string& resourceName,
                                   std::optional<pl::Dictionary> scanOptions, pl::Data buffer) {
    affinity_.check();
    fillRequest(scanId, std::move(scanHelper), fileHandle, resourceName, std::move(scanOptions),
                std::move(buffer));
    // A request with a requester object travels by reference, as the pool calls that object
    // while it scans; any other travels whole, in the one message.
    ipc::Argument request = scanRequest_->proxy != nullptr
                                ? ipc::Argument(scanRequest_)
                                : ipc::Argument(pl::Value(scanRequest_->takePropertyList()));
    const std::optional<ipc::Argument> answer =
        forwardIfAnswered(scand::kScanSelector, ipc::movedArguments(std::move(request)));
    if (!shouldPersistConnection()) {
        scanRequest_.reset();
    }
    return reportSubmission(answer.has_value());
}

bool TavrelScanDClient::submitWebScan(const std::string& scanId, pl::Data content,
                                      const std::string& url) {
    affinity_.check();
    fillRequest(scanId, nullptr, 0, url, std::nullopt, std::move(content));
    const bool sent = forwardAsync(
        scand::kScanForResultsSelector,
        ipc::movedArguments(pl::Value(scanRequest_->takePropertyList())),
        [this, scanId](ipc::CallOutcome outcome) { webScanAnswered(scanId, std::move(outcome)); });
    if (!shouldPersistConnection()) {
        scanRequest_.reset();
    }
    return reportSubmission(sent);
}

bool TavrelScanDClient::reportSubmission(bool taken) {
    if (const auto& exception = recentException()) {
        tavrellogger_log(log::Level::Error,
                         "Exception in sending file scans  :" + exception->reason);
        return false;
    }
    if (!taken) {
        if (!serviceAbsent_) {
            serviceAbsent_ = true;
            tavrellogger_log(log::Level::Error,
                             std::string(remoteServerName()) +
                                 " is not running: content passes unscanned until it is back");
        }
        return false;
    }
    serviceAbsent_ = false;
    return true;
}

void TavrelScanDClient::webScanAnswered(const std::string& scanId, ipc::CallOutcome outcome) {
    affinity_.check();
    std::optional<pl::Dictionary> result;
    if (outcome.exception) {
        tavrellogger_log(log::Level::Error,
                         "Exception in sending file scans  :" + outcome.exception->reason);
    } else {
        result = dictionaryAnswer(std::move(outcome.result));
    }
    if (delegate_ != nullptr) {
        delegate_->scanClientDidFinishWebScan(*this, scanId, std::move(result));
    }
}

std::optional<pl::Dictionary> TavrelScanDClient::getScanResultsForId(const std::string& scanId) {
    return dictionaryAnswer(forward(scand::kGetScanResultsSelector, {pl::Value(scanId)}));
}

void TavrelScanDClient::scanCompleted(const notify::DistributedNotification& notification) {
    affinity_.check();
    const auto scanId = notification.userInfo.find(scand::kScanIdKey);
    const std::string* id =
        scanId != notification.userInfo.end() ? scanId->second.ifString() : nullptr;
    if (id != nullptr && delegate_ != nullptr) {
        delegate_->scanClientDidReceiveScanResult(*this, *id);
    }
}

} // namespace tavrel::web
