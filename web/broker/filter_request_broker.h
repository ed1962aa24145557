// ZTKFilterRequestBroker: the one go-between of every connection proxy and the two services that
// answer their questions: reputation lookups go to the lookup daemon's job service, content scans
// to the engine scanning service's web pool. Each request in flight is kept under its filter
// request token with its requester and a time-out, and delivered exactly once: a lookup on its
// announcement by fetching the answer (which removes it at the service); a content scan when
// its answer comes back with the scan's reply; either, as nil, by the first pulse after the
// time-out. The requester lets nil pass.
//
// A lookup's token is the broker's own ("Lookup-" and a new UUID), given at once: the daemon's
// job id comes later, with the answer to the start, and is then mapped to the token. The daemon
// may announce a job before that answer arrives; such announcements are kept (a bounded few)
// while starts are unanswered, and acted on when the start's answer names their job. A start the
// daemon refused or that failed is delivered as nil when that is known.
//
// The pulse runs every 2.5 s on the run loop's clock, only while requests are pending.
// A pending entry keeps its requester alive, so an answer never reaches a destroyed engine, and
// a requester whose connection ended is let go after its last answer.
//
// Not for: what an answer means (the connection proxy), nor the services' own names and keys
// (clients/livelookup/nqx_protocol.h, clients/scand).
// Threads: the main thread only. Requests, announcements, the services' answers and pulses come
// one at a time through the main run loop; every call to a service is sent without waiting.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "web/broker/nqx_client.h"
#include "web/broker/scand_client.h"
#include "web/proxy/request_broker_interface.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::web {

// Client types of a pending request.
inline constexpr std::int32_t kZTKFilterRequestClientTypeContentScan = 0;
inline constexpr std::int32_t kZTKFilterRequestClientTypeReputationLookup = 1;

// A request's time-out, and the pulse that delivers overdue requests.
inline constexpr std::chrono::milliseconds kZTKFilterRequestTimeout{2500};
inline constexpr std::chrono::milliseconds kZTKFilterRequestPulseInterval{2500};

// The proxies' ProxyRequestBroker; answers reach them through their
// ZTKFilterRequestBrokerDelegateProtocol (web/proxy/request_broker_interface.h).
class ZTKFilterRequestBroker final : public ProxyRequestBroker,
                                     public TavrelScanDClientProtocol,
                                     public ZTKNQXDClientProtocol {
  public:
    using Sender = std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol>;

    // sharedFilterRequestBroker: made on first use, on the main thread, and never freed.
    static ZTKFilterRequestBroker& sharedFilterRequestBroker();

    // A broker of its own with its two clients, for tests and benchmarks; the shared one is the
    // daemon's. Construct, use and destroy it on the main thread.
    ZTKFilterRequestBroker();
    ~ZTKFilterRequestBroker() override;
    ZTKFilterRequestBroker(const ZTKFilterRequestBroker&) = delete;
    ZTKFilterRequestBroker& operator=(const ZTKFilterRequestBroker&) = delete;

    // requestNQXLookup:sender: starts a lookup job; its token ("Lookup-" and a new UUID), or
    // nullopt when the info is malformed, nobody serves the lookup service or sending failed (the
    // requester goes on without the lookup). A start the daemon refuses is delivered as nil.
    std::optional<std::string> requestNQXLookup(const pl::Value& lookupInfo,
                                                Sender sender) override;
    // requestWebContentScan:sender: submits a web scan; its token ("Scan-" and a new UUID), or
    // nullopt when the info is malformed, the submission failed or nobody serves the pool.
    std::optional<std::string> requestWebContentScan(pl::Value scanInfo, Sender sender) override;
    // Forgets the sender's pending requests undelivered; their answers stay at the services,
    // which drop them in their own time.
    void cancelRequestsOfSender(const ZTKFilterRequestBrokerDelegateProtocol& sender) override;

    // registerRequest:withRequestToken:forClientType: (nothing without a sender).
    void registerRequest(Sender sender, const std::string& token, std::int32_t clientType);
    // deregisterRequest:
    void deregisterRequest(const std::string& token);
    // handleFilterRequestClientType:forToken: fetches the answer and delivers it, once; a
    // content scan whose answer comes with its reply, and a lookup whose start is unanswered,
    // have nothing to fetch and go as nil. A lookup's fetch is sent without waiting and
    // delivered with its answer, or as nil by the first pulse after the time-out it restarts.
    void handleFilterRequestClientType(std::int32_t clientType, const std::string& token);
    // handlePulseTimer: delivers every request whose time-out has passed.
    void handlePulseTimer();

    void nqxClientReceivedNotificationForJob(ZTKNQXClient& client,
                                             const std::string& jobId) override;
    void scanClientDidReceiveScanResult(TavrelScanDClient& client,
                                        const std::string& scanId) override;
    void scanClientDidFinishWebScan(TavrelScanDClient& client, const std::string& scanId,
                                    std::optional<pl::Dictionary> result) override;

    ZTKNQXClient& urlAnalyzer() { return *urlAnalyzer_; }
    TavrelScanDClient& contentScanner() { return *contentScanner_; }

    std::size_t pendingRequestCount() const { return pendingRequests_.size(); }
    // The daemon's job id of a pending lookup, once its start has been answered.
    std::optional<std::string> jobOfRequest(const std::string& token) const;
    bool hasPulseTimer() const { return requestPulseTimer_.isValid(); }
    // Lookups the daemon refused since this broker was made.
    std::uint64_t refusedLookupCount() const { return refusedLookups_; }

  private:
    enum class AnswerRoad { Fetched, WithReply };
    struct PendingRequest {
        Sender sender;
        std::int32_t clientType;
        Clock::TimePoint timeout;
        AnswerRoad road = AnswerRoad::Fetched;
        std::optional<std::string> jobId; // a lookup's, once its start is answered
        bool fetching = false;            // a lookup's fetch is on its way
    };

    Clock::TimePoint now() const;
    void registerRequest(Sender sender, const std::string& token, std::int32_t clientType,
                         AnswerRoad road);
    // The entry of a pending token, deregistered (nothing when it is not pending); the sender
    // it returns holds its requester for the delivery.
    std::optional<PendingRequest> takePendingRequest(const std::string& token);
    void countRefusal(const std::string& destination);
    void lookupStartAnswered(const std::string& token, const std::string& address,
                             const NqxJobStart& start);
    // Sends the fetch of a pending lookup's answer, or delivers nil when there is none to ask.
    void fetchLookupAnswer(const std::string& token);
    void deliverLookup(const std::string& token, std::optional<pl::Dictionary> result);
    bool awaitsLookupStart() const;
    void rememberEarlyAnnouncement(const std::string& jobId);
    // The pulse runs only while requests pend.
    void stopPulseWhenIdle();

    std::unique_ptr<TavrelScanDClient> contentScanner_;
    std::unique_ptr<ZTKNQXClient> urlAnalyzer_;
    std::map<std::string, PendingRequest> pendingRequests_;
    std::map<std::string, std::string> lookupTokensByJob_;
    // Job announcements heard while starts were unanswered, oldest first.
    std::deque<std::string> earlyAnnouncements_;
    Timer requestPulseTimer_;
    std::uint64_t refusedLookups_ = 0;
    bool inRefusalBurst_ = false;
};

} // namespace tavrel::web
