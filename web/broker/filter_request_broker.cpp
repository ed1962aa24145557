#include "web/broker/filter_request_broker.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/categories/string_extensions.h"
#include "foundation/logger/logger.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavrel::web {

namespace {

// Announcements kept while lookup starts are unanswered. Every client's jobs are announced to
// every listener, so this is bounded; the daemon runs at most 40 jobs at once, and a job whose
// announcement dropped out is still fetched by the pulse.
constexpr std::size_t kMaxEarlyAnnouncements = 64;

// The entry under `key`, or null; of a const dictionary, const.
template <class Dictionary> auto* valueFor(Dictionary& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found != dictionary.end() ? &found->second : nullptr;
}

// The answer as the requester takes it: a value, or null for none.
std::optional<pl::Value> answerValue(std::optional<pl::Dictionary> result) {
    if (!result) {
        return std::nullopt;
    }
    return pl::Value(std::move(*result));
}

} // namespace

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

std::optional<std::string> ZTKFilterRequestBroker::requestNQXLookup(const pl::Value& lookupInfo,
                                                                    Sender sender) {
    const pl::Dictionary* info = lookupInfo.ifDictionary();
    const pl::Value* type =
        info != nullptr ? valueFor(*info, kFilterRequestInfoQueryTypeKey) : nullptr;
    const pl::Value* destination =
        info != nullptr ? valueFor(*info, kFilterRequestInfoDestinationKey) : nullptr;
    const std::optional<std::int64_t> queryType =
        type != nullptr ? type->ifInteger() : std::nullopt;
    if (!queryType || destination == nullptr || !destination->isString()) {
        return std::nullopt;
    }
    const std::string& address = *destination->ifString();

    std::string token = "Lookup-" + NSStringExtensions::stringWithUUID();
    const bool sent = urlAnalyzer_->startNqxQueryJobOfTypeForAddress(
        static_cast<std::int32_t>(*queryType), address,
        [this, token, address](NqxJobStart start) { lookupStartAnswered(token, address, start); });
    if (!sent) {
        return std::nullopt;
    }
    registerRequest(std::move(sender), token, kZTKFilterRequestClientTypeReputationLookup);
    return token;
}

void ZTKFilterRequestBroker::lookupStartAnswered(const std::string& token,
                                                 const std::string& address,
                                                 const NqxJobStart& start) {
    if (start.jobId) {
        inRefusalBurst_ = false;
    } else if (start.answered) {
        countRefusal(address);
    }
    const auto entry = pendingRequests_.find(token);
    // Not pending: the pulse delivered it or its sender cancelled it; the job is nobody's now.
    if (entry != pendingRequests_.end()) {
        if (!start.jobId) {
            deliverLookup(token, std::nullopt);
        } else {
            entry->second.jobId = *start.jobId;
            lookupTokensByJob_[*start.jobId] = token;
            const auto early =
                std::find(earlyAnnouncements_.begin(), earlyAnnouncements_.end(), *start.jobId);
            if (early != earlyAnnouncements_.end()) {
                earlyAnnouncements_.erase(early);
                handleFilterRequestClientType(kZTKFilterRequestClientTypeReputationLookup, token);
            }
        }
    }
    if (!awaitsLookupStart()) {
        earlyAnnouncements_.clear();
    }
}

bool ZTKFilterRequestBroker::awaitsLookupStart() const {
    return std::any_of(pendingRequests_.begin(), pendingRequests_.end(), [](const auto& entry) {
        return entry.second.clientType == kZTKFilterRequestClientTypeReputationLookup &&
               !entry.second.jobId;
    });
}

void ZTKFilterRequestBroker::rememberEarlyAnnouncement(const std::string& jobId) {
    if (earlyAnnouncements_.size() == kMaxEarlyAnnouncements) {
        earlyAnnouncements_.pop_front();
    }
    earlyAnnouncements_.push_back(jobId);
}

std::optional<std::string> ZTKFilterRequestBroker::jobOfRequest(const std::string& token) const {
    const auto entry = pendingRequests_.find(token);
    return entry != pendingRequests_.end() ? entry->second.jobId : std::nullopt;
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

std::optional<std::string> ZTKFilterRequestBroker::requestWebContentScan(pl::Value scanInfo,
                                                                         Sender sender) {
    pl::Dictionary* info = scanInfo.ifDictionary();
    pl::Value* data = info != nullptr ? valueFor(*info, kFilterRequestInfoScanDataKey) : nullptr;
    const pl::Value* url =
        info != nullptr ? valueFor(*info, kFilterRequestInfoScanURLStringKey) : nullptr;
    if (data == nullptr || data->ifData() == nullptr || url == nullptr || !url->isString()) {
        return std::nullopt;
    }

    std::string token = "Scan-" + NSStringExtensions::stringWithUUID();
    if (!contentScanner_->submitWebScan(token, std::move(*data->ifData()), *url->ifString())) {
        return std::nullopt;
    }
    registerRequest(std::move(sender), token, kZTKFilterRequestClientTypeContentScan,
                    AnswerRoad::WithReply);
    return token;
}

void ZTKFilterRequestBroker::registerRequest(Sender sender, const std::string& token,
                                             std::int32_t clientType) {
    registerRequest(std::move(sender), token, clientType, AnswerRoad::Fetched);
}

void ZTKFilterRequestBroker::registerRequest(Sender sender, const std::string& token,
                                             std::int32_t clientType, AnswerRoad road) {
    if (sender == nullptr) {
        return;
    }
    pendingRequests_[token] = PendingRequest{
        std::move(sender), clientType, now() + kZTKFilterRequestTimeout, road, std::nullopt, false};
    if (!requestPulseTimer_.isValid()) {
        RunLoop* loop = RunLoop::current();
        if (loop != nullptr) {
            requestPulseTimer_ = loop->addRepeatingTimer(kZTKFilterRequestPulseInterval,
                                                         [this] { handlePulseTimer(); });
        }
    }
}

void ZTKFilterRequestBroker::deregisterRequest(const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    if (entry != pendingRequests_.end()) {
        if (entry->second.jobId) {
            lookupTokensByJob_.erase(*entry->second.jobId);
        }
        pendingRequests_.erase(entry);
    }
    stopPulseWhenIdle();
}

void ZTKFilterRequestBroker::stopPulseWhenIdle() {
    if (pendingRequests_.empty()) {
        requestPulseTimer_.remove();
    }
}

void ZTKFilterRequestBroker::cancelRequestsOfSender(
    const ZTKFilterRequestBrokerDelegateProtocol& sender) {
    std::erase_if(pendingRequests_, [&](const auto& entry) {
        if (entry.second.sender.get() != &sender) {
            return false;
        }
        if (entry.second.jobId) {
            lookupTokensByJob_.erase(*entry.second.jobId);
        }
        return true;
    });
    stopPulseWhenIdle();
}

std::optional<ZTKFilterRequestBroker::PendingRequest>
ZTKFilterRequestBroker::takePendingRequest(const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    if (entry == pendingRequests_.end()) {
        return std::nullopt;
    }
    // The delivery holds its own reference: deregistering lets the entry's go, and the
    // requester may be otherwise unowned (its connection ended).
    PendingRequest request = entry->second;
    deregisterRequest(token);
    return request;
}

void ZTKFilterRequestBroker::handleFilterRequestClientType(std::int32_t clientType,
                                                           const std::string& token) {
    if (clientType == kZTKFilterRequestClientTypeReputationLookup) {
        fetchLookupAnswer(token);
        return;
    }
    const std::optional<PendingRequest> request = takePendingRequest(token);
    if (!request) {
        return;
    }
    const Sender& sender = request->sender;
    if (clientType == kZTKFilterRequestClientTypeContentScan) {
        const std::optional<pl::Value> result = answerValue(
            request->road == AnswerRoad::WithReply ? std::nullopt
                                                   : contentScanner_->getScanResultsForId(token));
        sender->filterRequestBrokerDidReceiveScanResultForRequestToken(
            *this, result ? &*result : nullptr, token);
    }
}

void ZTKFilterRequestBroker::fetchLookupAnswer(const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    if (entry == pendingRequests_.end() || entry->second.fetching) {
        return;
    }
    PendingRequest& request = entry->second;
    if (!request.jobId) {
        deliverLookup(token, std::nullopt); // no job to ask about
        return;
    }
    // The entry stays pending while the fetch is on its way, with a time-out of its own, so that
    // a daemon that stops answering holds the page no longer than the pulse allows.
    request.fetching = true;
    request.timeout = std::max(request.timeout, now() + kZTKFilterRequestTimeout);
    const bool sent = urlAnalyzer_->getNqxQueryJobResults(
        *request.jobId, [this, token](std::optional<pl::Dictionary> result) {
            deliverLookup(token, std::move(result));
        });
    if (!sent) {
        deliverLookup(token, std::nullopt);
    }
}

void ZTKFilterRequestBroker::deliverLookup(const std::string& token,
                                           std::optional<pl::Dictionary> result) {
    const std::optional<PendingRequest> request = takePendingRequest(token);
    if (!request) {
        return; // delivered by the pulse already, or cancelled
    }
    const std::optional<pl::Value> answer = answerValue(std::move(result));
    request->sender->filterRequestBrokerDidReceiveNQXResultForRequestToken(
        *this, answer ? &*answer : nullptr, token);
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
        const auto entry = pendingRequests_.find(token);
        if (entry != pendingRequests_.end() && entry->second.fetching) {
            deliverLookup(token, std::nullopt); // its fetch's own time-out has passed
        } else {
            handleFilterRequestClientType(clientType, token);
        }
    }
}

void ZTKFilterRequestBroker::nqxClientReceivedNotificationForJob(ZTKNQXClient&,
                                                                 const std::string& jobId) {
    const auto token = lookupTokensByJob_.find(jobId);
    if (token != lookupTokensByJob_.end()) {
        const std::string pending = token->second;
        handleFilterRequestClientType(kZTKFilterRequestClientTypeReputationLookup, pending);
    } else if (awaitsLookupStart()) {
        // Perhaps the job of a start whose answer is still on its way.
        rememberEarlyAnnouncement(jobId);
    }
}

void ZTKFilterRequestBroker::scanClientDidReceiveScanResult(TavrelScanDClient&,
                                                            const std::string& scanId) {
    const auto entry = pendingRequests_.find(scanId);
    // A scan answered with its reply has nothing stored to fetch and is not announced; an
    // announcement of its id is another requester's, and delivering then would hand over nil
    // for a scan that has a result.
    if (entry != pendingRequests_.end() && entry->second.road == AnswerRoad::WithReply) {
        return;
    }
    handleFilterRequestClientType(kZTKFilterRequestClientTypeContentScan, scanId);
}

void ZTKFilterRequestBroker::scanClientDidFinishWebScan(TavrelScanDClient&,
                                                        const std::string& scanId,
                                                        std::optional<pl::Dictionary> result) {
    const std::optional<PendingRequest> request = takePendingRequest(scanId);
    if (!request) {
        return; // delivered by the pulse already, or cancelled
    }
    const std::optional<pl::Value> answer = answerValue(std::move(result));
    request->sender->filterRequestBrokerDidReceiveScanResultForRequestToken(
        *this, answer ? &*answer : nullptr, scanId);
}

} // namespace tavrel::web
