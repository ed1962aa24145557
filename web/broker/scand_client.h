// TavrelScanDClient: the web protection service's client of one pool of the engine scanning
// service. It hands the pool a scan request whole in one message (by reference when it carries a
// requester object, which the pool calls while it scans), fetches results, and tells its
// delegate when the service announces a stored result.
//
// The pools' names, protocol, request and keys are the service's own (clients/scand); this client
// adds none. It connects only to a service running as root, and hears result announcements only
// from root or this process's own user.
//
// An absent service answers a submission NO at once, so that nothing waits for an answer that
// cannot come; the outage is logged once, when it is first seen.
//
// Not for: deciding what a result means (the connection proxy), nor waiting for it (the broker).
// Threads: the main thread only; its announcements are heard on the main run loop.
#pragma once

#include "clients/scand/scan_request.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/distant_object.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::web {

class TavrelScanDClient;

// What the client tells of the service's result announcements.
class TavrelScanDClientProtocol {
  public:
    // scanClient:didReceiveScanResult:
    virtual void scanClientDidReceiveScanResult(TavrelScanDClient& client,
                                                const std::string& scanId) = 0;

  protected:
    ~TavrelScanDClientProtocol() = default;
};

class TavrelScanDClient final : public TavrelDistantObject {
  public:
    // initWithDelegate:withPoolType: a client of the web pool (kWebPoolType) or the file pool
    // (kFilePoolType); nullptr for any other type. The delegate (not owned) must outlive the
    // client or be cleared first.
    static std::unique_ptr<TavrelScanDClient> create(TavrelScanDClientProtocol* delegate,
                                                     std::int32_t poolType);
    ~TavrelScanDClient() override;

    void setDelegate(TavrelScanDClientProtocol* delegate) { delegate_ = delegate; }
    std::int32_t poolType() const { return poolType_; }

    // submitScan:scanHelper:withFileHandle:resourceName:scanOptions:withBuffer: fills the request
    // object and sends it. YES when the service took it; NO when the call raised (logged each
    // time) or nobody serves the pool (logged once per outage).
    bool submitScan(const std::string& scanId, std::shared_ptr<ipc::DistantObject> scanHelper,
                    std::int32_t fileHandle, const std::string& resourceName,
                    std::optional<pl::Dictionary> scanOptions, pl::Data buffer);
    // submitWebScan:withBuffer:url:
    bool submitWebScan(const std::string& scanId, pl::Data content, const std::string& url);
    // getScanResultsForId: the scan result dictionary, which the service gives out once; nullopt
    // when it has none (unknown or unfinished scan, absent service, failed call).
    std::optional<pl::Dictionary> getScanResultsForId(const std::string& scanId);

    // scanCompleted: one result announcement.
    void scanCompleted(const tavrel::notify::DistributedNotification& notification);

  private:
    TavrelScanDClient(TavrelScanDClientProtocol* delegate, std::int32_t poolType);

    TavrelScanDClientProtocol* delegate_ = nullptr;
    std::int32_t poolType_;
    // Reused for every scan while the connection persists.
    std::shared_ptr<scand::ZTKScanRequest> scanRequest_;
    bool serviceAbsent_ = false; // an outage already logged
    tavrel::notify::DistributedNotificationCenter::Registration resultObservation_;
};

} // namespace tavrel::web
