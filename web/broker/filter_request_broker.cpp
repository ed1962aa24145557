#include "web/broker/filter_request_broker.h"

#include "foundation/categories/string_extensions.h"
#include "foundation/logger/logger.h"
#include "scand/request/scan_protocol.h"

#include <utility>
#include <vector>

namespace tavrel::web {

ZTKFilterRequestBroker& ZTKFilterRequestBroker::sharedFilterRequestBroker() {
    // Never freed: proxies and pending answers may outlive the end of main.
    static auto* broker = new ZTKFilterRequestBroker;
    return *broker;
}

ZTKFilterRequestBroker::ZTKFilterRequestBroker()
    : contentScanner_(TavrelScanDClient::create(this, scand::kWebPoolType)),
      urlAnalyzer_(std::make_unique<ZTKNQXClient>(this)) {}

ZTKFilterRequestBroker::~ZTKFilterRequestBroker() {
    requestPulseTimer_.remove();
    urlAnalyzer_->setDelegate(nullptr);
    contentScanner_->setDelegate(nullptr);
}

Clock::TimePoint ZTKFilterRequestBroker::now() const {
    const RunLoop* loop = RunLoop::current();
    return loop != nullptr ? loop->now() : systemClock()->now();
}

std::optional<std::string>
ZTKFilterRequestBroker::requestNQXLookup(const pl::Dictionary& lookupInfo, Sender sender) {
    const auto type = lookupInfo.find(kZTKFilterRequestInfoKeyQueryType);
    const auto destination = lookupInfo.find(kZTKFilterRequestInfoKeyDestination);
    const std::int64_t queryType =
        type != lookupInfo.end() ? type->second.ifInteger().value_or(0) : 0;
    const std::string address =
        destination != lookupInfo.end() ? destination->second.stringOr("") : "";

    const NqxJobStart start = urlAnalyzer_->startNqxQueryJobOfTypeForAddress(
        static_cast<std::int32_t>(queryType), address);
    if (!start.jobId) {
        if (start.answered) {
            countRefusal(address);
        }
        return std::nullopt;
    }
    inRefusalBurst_ = false;
    registerRequest(std::move(sender), *start.jobId, kZTKFilterRequestClientTypeReputationLookup);
    return start.jobId;
}

void ZTKFilterRequestBroker::countRefusal(const std::string& destination) {
    ++refusedLookups_;
    if (inRefusalBurst_) {
        return;
    }
    // One line per burst: a busy daemon refuses every lookup past its limit, and a line each
    // would flood the log exactly when the machine is loaded.
    inRefusalBurst_ = true;
    tavrellogger_log(log::Level::Warning, "TavrelNQXD refused the lookup of " + destination +
                                              "; lookups pass unchecked until it takes one again");
}

std::optional<std::string>
ZTKFilterRequestBroker::requestWebContentScan(const pl::Dictionary& scanInfo, Sender sender) {
    const auto data = scanInfo.find(kZTKFilterRequestInfoKeyScanData);
    const auto url = scanInfo.find(kZTKFilterRequestInfoKeyScanURLString);
    const pl::Data* content = data != scanInfo.end() ? data->second.ifData() : nullptr;
    const std::string urlText = url != scanInfo.end() ? url->second.stringOr("") : "";

    std::string token = "Scan-" + NSStringExtensions::stringWithUUID();
    if (!contentScanner_->submitWebScan(token, content != nullptr ? *content : pl::Data{},
                                        urlText)) {
        return std::nullopt;
    }
    registerRequest(std::move(sender), token, kZTKFilterRequestClientTypeContentScan);
    return token;
}

void ZTKFilterRequestBroker::registerRequest(Sender sender, const std::string& token,
                                             std::int32_t clientType) {
    if (sender == nullptr) {
        return;
    }
    pendingRequests_[token] =
        PendingRequest{std::move(sender), clientType, now() + kZTKFilterRequestTimeout};
    if (!requestPulseTimer_.isValid()) {
        RunLoop* loop = RunLoop::current();
        if (loop != nullptr) {
            requestPulseTimer_ = loop->addRepeatingTimer(kZTKFilterRequestPulseInterval,
                                                         [this] { handlePulseTimer(); });
        }
    }
}

void ZTKFilterRequestBroker::deregisterRequest(const std::string& token) {
    pendingRequests_.erase(token);
    if (pendingRequests_.empty()) {
        requestPulseTimer_.remove();
    }
}

void ZTKFilterRequestBroker::handleFilterRequestClientType(std::int32_t clientType,
                                                           const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    if (entry == pendingRequests_.end()) {
        return;
    }
    // The delivery holds its own reference: deregistering lets the entry's go, and the
    // requester may be otherwise unowned (its connection ended).
    const Sender sender = entry->second.sender;
    // Out before the fetch, so that nothing reached while the fetch waits delivers it again.
    deregisterRequest(token);
    if (clientType == kZTKFilterRequestClientTypeReputationLookup) {
        const std::optional<pl::Dictionary> result = urlAnalyzer_->getNqxQueryJobResults(token);
        sender->filterRequestBrokerDidReceiveNQXResult(*this, result ? &*result : nullptr, token);
    } else if (clientType == kZTKFilterRequestClientTypeContentScan) {
        const std::optional<pl::Dictionary> result = contentScanner_->getScanResultsForId(token);
        sender->filterRequestBrokerDidReceiveScanResult(*this, result ? &*result : nullptr, token);
    }
}

void ZTKFilterRequestBroker::handlePulseTimer() {
    const Clock::TimePoint current = now();
    std::vector<std::pair<std::string, std::int32_t>> stale;
    for (const auto& [token, request] : pendingRequests_) {
        if (request.timeout <= current) {
            stale.emplace_back(token, request.clientType);
        }
    }
    for (const auto& [token, clientType] : stale) {
        tavrellogger_log(log::Level::Debug,
                         std::string(__func__) + ": handling stale request:" + token);
        handleFilterRequestClientType(clientType, token);
    }
}

void ZTKFilterRequestBroker::nqxClientReceivedNotificationForJob(ZTKNQXClient&,
                                                                 const std::string& jobId) {
    handleFilterRequestClientType(kZTKFilterRequestClientTypeReputationLookup, jobId);
}

void ZTKFilterRequestBroker::scanClientDidReceiveScanResult(TavrelScanDClient&,
                                                            const std::string& scanId) {
    handleFilterRequestClientType(kZTKFilterRequestClientTypeContentScan, scanId);
}

} // namespace tavrel::web
