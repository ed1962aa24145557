/*
 * Sends lookups and scans to their services and routes each outcome back to whoever asked. A
 * request is sent first and registered under its token only if sending worked; the answer or an
 * overdue pulse then goes through deliver, which takes the entry out before calling the requester.
 * Whichever comes first wins, and the later one finds no entry and does nothing. The pending table
 * also governs the pulse timer, which starts with the first entry and stops with the last.
 */
#include "web/broker/filter_request_broker.h"

#include "clients/scand/scan_protocol.h"
#include "foundation/categories/string_extensions.h"
#include "foundation/logger/logger.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrel::web {

namespace {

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
      urlAnalyzer_(std::make_unique<ZTKNQXClient>()) {}

ZTKFilterRequestBroker::~ZTKFilterRequestBroker() {
    // The timer's callback and the scan client both hold a plain pointer to this broker, so both
    // are cut off before the members go.
    requestPulseTimer_.remove();
    contentScanner_->setDelegate(nullptr);
}

// Prefers the run loop's clock, so that time-outs are measured on the clock that drives the pulse.
// The system clock serves only a thread without a loop, where registerRequest starts no pulse
// either.
Clock::TimePoint ZTKFilterRequestBroker::now() const {
    const RunLoop* loop = RunLoop::current();
    return loop != nullptr ? loop->now() : systemClock()->now();
}

std::optional<std::string>
ZTKFilterRequestBroker::requestNQXLookup(const FilterLookupRequest& request, Sender sender) {
    affinity_.check();
    const std::string& address = request.destination;
    std::string token = NSStringExtensions::stringWithUUID("Lookup-");
    // The callback takes copies of token and address, since it runs after this call has returned
    // and the request may be gone.
    const bool sent = urlAnalyzer_->runNqxQueryJobOfTypeForAddress(
        request.queryType, address, [this, token, address](NqxLookupAnswer answer) {
            lookupAnswered(token, address, std::move(answer));
        });
    if (!sent) {
        return std::nullopt;
    }
    // Registering after sending relies on the answer arriving in a later turn of the run loop; one
    // delivered during the send would find no entry and be lost.
    registerRequest(std::move(sender), token, kZTKFilterRequestClientTypeReputationLookup);
    return token;
}

void ZTKFilterRequestBroker::lookupAnswered(const std::string& token, const std::string& address,
                                            NqxLookupAnswer answer) {
    // Three outcomes: a result ends the refusal burst, an answer without a result counts as a
    // refusal, and a failed call leaves the burst as it was. Counting does not depend on the
    // entry, so a refusal that comes after the time-out or a cancellation still counts.
    if (answer.result) {
        inRefusalBurst_ = false;
    } else if (answer.answered) {
        countRefusal(address);
    }
    // A failed call (no answer in time, the daemon went) goes as nil like a refusal, but is none:
    // the daemon never said no.
    deliver(token, std::move(answer.result));
}

void ZTKFilterRequestBroker::countRefusal(const std::string& destination) {
    // Counted before the burst check, so the total includes refusals that are not logged: five in
    // a row add 5 and write one line.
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

std::optional<std::string> ZTKFilterRequestBroker::requestWebContentScan(FilterScanRequest request,
                                                                         Sender sender) {
    affinity_.check();
    std::string token = NSStringExtensions::stringWithUUID("Scan-");
    // The token doubles as the scan's id and comes back in scanClientDidFinishWebScan, which is
    // how the answer finds its entry.
    if (!contentScanner_->submitWebScan(token, std::move(request.scanData),
                                        request.scanURLString)) {
        return std::nullopt;
    }
    registerRequest(std::move(sender), token, kZTKFilterRequestClientTypeContentScan);
    return token;
}

void ZTKFilterRequestBroker::registerRequest(Sender sender, const std::string& token,
                                             std::int32_t clientType) {
    // Without a sender the request is still sent and its token returned, but nothing is tracked:
    // the answer is dropped in deliver.
    if (sender == nullptr) {
        return;
    }
    pendingRequests_[token] =
        PendingRequest{std::move(sender), clientType, now() + kZTKFilterRequestTimeout};
    // One timer serves all requests and is not restarted for later ones, so a request can wait
    // past its time-out. With the pulse started at 0 ms, a request made at 100 ms is due at 2600
    // and is delivered as nil by the pulse at 5000.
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
    stopPulseWhenIdle();
}

void ZTKFilterRequestBroker::stopPulseWhenIdle() {
    if (pendingRequests_.empty()) {
        requestPulseTimer_.remove();
    }
}

void ZTKFilterRequestBroker::cancelRequestsOfSender(
    const ZTKFilterRequestBrokerDelegateProtocol& sender) {
    affinity_.check();
    // Requesters are matched by identity, not by content. Erasing may release the last reference
    // to the sender, so it must not be used after this.
    std::erase_if(pendingRequests_,
                  [&](const auto& entry) { return entry.second.sender.get() == &sender; });
    stopPulseWhenIdle();
}

std::optional<ZTKFilterRequestBroker::PendingRequest>
ZTKFilterRequestBroker::takePendingRequest(const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    if (entry == pendingRequests_.end()) {
        return std::nullopt;
    }
    // The delivery holds the entry's reference to its requester, which may be otherwise unowned
    // (its connection ended).
    PendingRequest request = std::move(entry->second);
    // Erasing before the delivery is what limits a request to one answer, and it lets the
    // requester send or cancel requests from inside its callback. The token passed in must not be
    // a reference to the entry's own key, which is destroyed here.
    pendingRequests_.erase(entry);
    stopPulseWhenIdle();
    return request;
}

void ZTKFilterRequestBroker::handleFilterRequestClientType(std::int32_t clientType,
                                                           const std::string& token) {
    const auto entry = pendingRequests_.find(token);
    // A token pending under another type is left alone and stays pending.
    if (entry == pendingRequests_.end() || entry->second.clientType != clientType) {
        return;
    }
    deliver(token, std::nullopt);
}

void ZTKFilterRequestBroker::deliver(const std::string& token,
                                     std::optional<pl::Dictionary> result) {
    affinity_.check();
    const std::optional<PendingRequest> request = takePendingRequest(token);
    if (!request) {
        return; // delivered by the pulse already, or cancelled
    }
    const std::optional<pl::Value> answer = answerValue(std::move(result));
    // Points into a local, so the value lasts only for the call; a requester that needs it longer
    // must copy it.
    const pl::Value* delivered = answer ? &*answer : nullptr;
    if (request->clientType == kZTKFilterRequestClientTypeReputationLookup) {
        request->sender->filterRequestBrokerDidReceiveNQXResultForRequestToken(*this, delivered,
                                                                               token);
    } else {
        request->sender->filterRequestBrokerDidReceiveScanResultForRequestToken(*this, delivered,
                                                                                token);
    }
}

void ZTKFilterRequestBroker::handlePulseTimer() {
    affinity_.check();
    const Clock::TimePoint current = now();
    // Overdue entries are copied out first, because each delivery erases from the table and the
    // requester may add or cancel more, which would upset a loop over it. An entry cancelled
    // meanwhile is skipped when its turn comes.
    std::vector<std::tuple<Clock::TimePoint, std::string, std::int32_t>> stale;
    for (const auto& [token, request] : pendingRequests_) {
        // A time-out equal to the current time counts as passed; otherwise a request due exactly
        // at a pulse would wait for another whole interval.
        if (request.timeout <= current) {
            stale.emplace_back(request.timeout, token, request.clientType);
        }
    }
    // The oldest first, whatever order the table keeps.
    std::sort(stale.begin(), stale.end());
    for (const auto& [timeout, token, clientType] : stale) {
        tavrellogger_log(log::Level::Debug,
                         std::string(__func__) + ": handling stale request:" + token);
        handleFilterRequestClientType(clientType, token);
    }
}

void ZTKFilterRequestBroker::scanClientDidFinishWebScan(TavrelScanDClient&,
                                                        const std::string& scanId,
                                                        std::optional<pl::Dictionary> result) {
    // A scan without a result is passed on as nil and, unlike a lookup, touches no refusal count.
    deliver(scanId, std::move(result));
}

} // namespace tavrel::web
