// ZTKFilterRequestBroker: the one go-between of every connection proxy and the two services that
// answer their questions: reputation lookups go to the lookup daemon's job service, content scans
// to the engine scanning service's web pool. Each request in flight is kept under its filter
// request token with its requester and a time-out, and delivered exactly once: when the
// service's answer comes back with the call's reply (one round trip for a lookup and for a scan),
// or, as nil, by the first pulse after the time-out. A lookup the daemon refused
// (a nil answer) or whose call failed is delivered as nil when that is known. The requester lets
// nil pass.
//
// A lookup's token is the broker's own ("Lookup-" and a new UUID), given at once.
//
// The pulse runs every 2.5 s on the run loop's clock, only while requests are pending.
// A pending entry keeps its requester alive, so an answer never reaches a destroyed engine, and
// a requester whose connection ended is let go after its last answer.
//
// Not for: what an answer means (the connection proxy), nor the services' own names and keys
// (clients/livelookup/nqx_protocol.h, clients/scand).
// Threads: the main thread only. Requests, the services' answers and pulses come one at a time
// through the main run loop; every call to a service is sent without waiting.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "web/broker/nqx_client.h"
#include "web/broker/scand_client.h"
#include "web/proxy/request_broker_interface.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrel::web {

// Client types of a pending request.
inline constexpr std::int32_t kZTKFilterRequestClientTypeContentScan = 0;
inline constexpr std::int32_t kZTKFilterRequestClientTypeReputationLookup = 1;

// A request's time-out, and the pulse that delivers overdue requests.
inline constexpr std::chrono::milliseconds kZTKFilterRequestTimeout{2500};
inline constexpr std::chrono::milliseconds kZTKFilterRequestPulseInterval{2500};

// The proxies' ProxyRequestBroker; answers reach them through their
// ZTKFilterRequestBrokerDelegateProtocol (web/proxy/request_broker_interface.h).
class ZTKFilterRequestBroker final : public ProxyRequestBroker, public TavrelScanDClientProtocol {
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

    // requestNQXLookup:sender: sends a lookup; its token ("Lookup-" and a new UUID), or nullopt
    // when nobody serves the lookup service or sending failed (the requester goes on without the
    // lookup). A lookup the daemon refuses is delivered as nil.
    std::optional<std::string> requestNQXLookup(const FilterLookupRequest& request,
                                                Sender sender) override;
    // requestWebContentScan:sender: submits a web scan; its token ("Scan-" and a new UUID), or
    // nullopt when the submission failed or nobody serves the pool.
    std::optional<std::string> requestWebContentScan(FilterScanRequest request,
                                                     Sender sender) override;
    // Forgets the sender's pending requests undelivered; their answers stay at the services,
    // which drop them in their own time.
    void cancelRequestsOfSender(const ZTKFilterRequestBrokerDelegateProtocol& sender) override;

    // deregisterRequest:
    void deregisterRequest(const std::string& token);
    // handleFilterRequestClientType:forToken: delivers a pending request of that type as nil,
    // once: its answer comes only with its call's reply, which has not come.
    void handleFilterRequestClientType(std::int32_t clientType, const std::string& token);
    // handlePulseTimer: delivers every request whose time-out has passed.
    void handlePulseTimer();

    void scanClientDidFinishWebScan(TavrelScanDClient& client, const std::string& scanId,
                                    std::optional<pl::Dictionary> result) override;

    ZTKNQXClient& urlAnalyzer() { return *urlAnalyzer_; }
    TavrelScanDClient& contentScanner() { return *contentScanner_; }

    std::size_t pendingRequestCount() const { return pendingRequests_.size(); }
    bool hasPulseTimer() const { return requestPulseTimer_.isValid(); }
    // Lookups the daemon refused since this broker was made.
    std::uint64_t refusedLookupCount() const { return refusedLookups_; }

  private:
    struct PendingRequest {
        Sender sender;
        std::int32_t clientType;
        Clock::TimePoint timeout;
    };

    Clock::TimePoint now() const;
    // registerRequest:withRequestToken:forClientType: (nothing without a sender).
    void registerRequest(Sender sender, const std::string& token, std::int32_t clientType);
    // The entry of a pending token, deregistered (nothing when it is not pending); the sender
    // it returns holds its requester for the delivery.
    std::optional<PendingRequest> takePendingRequest(const std::string& token);
    void countRefusal(const std::string& destination);
    void lookupAnswered(const std::string& token, const std::string& address,
                        NqxLookupAnswer answer);
    // Hands `result` (nil for none) to the pending request's requester; nothing when it is no
    // longer pending.
    void deliver(const std::string& token, std::optional<pl::Dictionary> result);
    // The pulse runs only while requests pend.
    void stopPulseWhenIdle();

    std::unique_ptr<TavrelScanDClient> contentScanner_;
    std::unique_ptr<ZTKNQXClient> urlAnalyzer_;
    // By token: every page adds and takes one or two, among hundreds pending.
    std::unordered_map<std::string, PendingRequest> pendingRequests_;
    Timer requestPulseTimer_;
    ThreadAffinity affinity_;
    std::uint64_t refusedLookups_ = 0;
    bool inRefusalBurst_ = false;
};

} // namespace tavrel::web
