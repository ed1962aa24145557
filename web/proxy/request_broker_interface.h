// What a connection proxy asks of the world around it, and how answers come back:
// - ProxyRequestBroker: starts reputation lookups and content scans for a proxy and later hands
//   each answer back once (the request broker of web/broker/ implements it; tests use fakes);
// - ZTKFilterRequestBrokerDelegateProtocol: the receiving end of those answers (the proxy);
// - ProxyDaemonDecisions: the daemon's two per-address decisions (approved sites, settings);
// - the two requests the proxy makes, a lookup and a content scan.
//
// Lifetime: a broker keeps every pending request's sender alive (it holds the shared_ptr it was
// given) until that request's answer has been delivered or the request was cancelled, so an
// answer never reaches a freed proxy, and a proxy whose connection ended is freed after its last
// answer. The broker and the decisions outlive every proxy (process-wide objects).
// Threads: everything here runs on the main run loop's thread; nothing locks.
// Not for: the services' wire protocols or notifications (web/broker/), the proxy itself.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The engine's answer record (web/engine/scan_services.h), which only the proxy and the daemon
// read: the broker neither makes nor links the engine.
struct ScanResults;

namespace tavrel::web {

// A reputation lookup: the query type (kNqxQueryTypeUrl or kNqxQueryTypeIp of
// clients/livelookup/nqx_protocol.h) and the destination (the full URL, or the IPv4 address
// text).
struct FilterLookupRequest {
    std::int32_t queryType = 0;
    std::string destination;
};

// A web content scan: a copy of the content's bytes and its URL.
struct FilterScanRequest {
    pl::Data scanData;
    std::string scanURLString;
};

class ProxyRequestBroker;

// The requester of lookups and scans. Each pending request is answered exactly once, on the main
// run loop, never from inside the request call that started it.
class ZTKFilterRequestBrokerDelegateProtocol {
  public:
    virtual ~ZTKFilterRequestBrokerDelegateProtocol() = default;

    // `result` is the scan result dictionary the scanning service returned for the token, or
    // null when it had none (not finished, absent, failed): the proxy then allows.
    virtual void filterRequestBrokerDidReceiveScanResultForRequestToken(
        ProxyRequestBroker& broker, const pl::Value* result, const std::string& token) = 0;
    // `result` is the lookup result dictionary of the job, or null when there was none.
    virtual void filterRequestBrokerDidReceiveNQXResultForRequestToken(
        ProxyRequestBroker& broker, const pl::Value* result, const std::string& token) = 0;
};

class ProxyRequestBroker {
  public:
    virtual ~ProxyRequestBroker() = default;

    // Starts the lookup job without waiting for the service, and registers `sender` under a new
    // filter request token, which it answers. nullopt when the request could not go out (service
    // absent); nothing is registered then. A job the service refuses is answered with null.
    virtual std::optional<std::string>
    requestNQXLookup(const FilterLookupRequest& request,
                     std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol> sender) = 0;
    // Submits the web content scan and registers `sender` under its token ("Scan-" and a new
    // UUID). nullopt when the submission was not taken, at once (an absent service included);
    // nothing is registered then. The request is taken whole, so that the content moves on to
    // the scan service uncopied.
    virtual std::optional<std::string>
    requestWebContentScan(FilterScanRequest request,
                          std::shared_ptr<ZTKFilterRequestBrokerDelegateProtocol> sender) = 0;
    // Forgets every pending request of `sender` without answering it and lets go of the sender:
    // a connection that failed no longer waits for, or is kept alive by, its answers.
    virtual void cancelRequestsOfSender(const ZTKFilterRequestBrokerDelegateProtocol& sender) = 0;
};

// The daemon's decisions for one destination text (a URL or an IPv4 address text): false for
// an approved site, or while the setting of that kind is off.
class ProxyDaemonDecisions {
  public:
    virtual ~ProxyDaemonDecisions() = default;

    virtual bool shouldCheckReputationForAddress(const std::string& address) = 0;
    virtual bool shouldScanWebContentForAddress(const std::string& address) = 0;
    // A block page began to reach the browser: the daemon makes it a block event. Nothing
    // where nobody collects block events.
    virtual void blockEventDidOccur(const ScanResults& /*results*/,
                                    const std::string& /*blockedUrl*/,
                                    const std::string& /*referringUrl*/) {}
};

} // namespace tavrel::web
