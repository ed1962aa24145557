/*
 * Sends content to one pool of the scanning service and hands each outcome to a delegate. A
 * submission fills the shared request object, sends it without waiting and reports at once whether
 * it went out; the reply comes back later through webScanAnswered under the same scan id. The pool
 * type, checked once at creation, picks both the service name and the scan type. The outage flag
 * lasts from one submission to the next.
 */
#include "web/broker/scand_client.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/logger/logger.h"
#include "web/broker/service_answers.h"

namespace tavrel::web {

namespace {

// Every type but the web pool gets the on-demand name, so create has to turn unknown types away
// first.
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
}

TavrelScanDClient::~TavrelScanDClient() = default;

void TavrelScanDClient::fillRequest(const std::string& scanId, const std::string& resourceName,
                                    pl::Data buffer) {
    // Made on the first scan and again after submitWebScan dropped it; the four fields below are
    // overwritten each time.
    if (scanRequest_ == nullptr) {
        scanRequest_ = std::make_shared<scand::ZTKScanRequest>();
    }
    scanRequest_->scanType =
        poolType_ == scand::kWebPoolType ? scand::kScanTypeBuffer : scand::kScanTypeStream;
    scanRequest_->fileName = resourceName;
    scanRequest_->networkBuffer = std::move(buffer);
    scanRequest_->scanID = scanId;
}

bool TavrelScanDClient::submitWebScan(const std::string& scanId, pl::Data content,
                                      const std::string& url) {
    affinity_.check();
    fillRequest(scanId, url, std::move(content));
    const bool sent = forwardAsync(
        scand::kScanForResultsSelector,
        ipc::movedArguments(pl::Value(scanRequest_->takePropertyList())),
        [this, scanId](ipc::CallOutcome outcome) { webScanAnswered(scanId, std::move(outcome)); });
    // The arguments were built from the request before this point, and the callback holds only its
    // own copy of the scan id.
    if (!shouldPersistConnection()) {
        scanRequest_.reset();
    }
    return reportSubmission(sent);
}

bool TavrelScanDClient::reportSubmission(bool taken) {
    // Looked at before the outage, and leaves serviceAbsent_ as it was.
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
    // Three refusals in a row log one line; after a submission that goes out, the next refusal
    // logs again.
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
    // Told after an exception too, with nullopt, so that the scan id does not stay unanswered.
    if (delegate_ != nullptr) {
        delegate_->scanClientDidFinishWebScan(*this, scanId, std::move(result));
    }
}

} // namespace tavrel::web
