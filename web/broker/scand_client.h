// TavrelScanDClient: the web protection service's client of one pool of the engine scanning
// service. A web scan (submitWebScan) goes whole in one message that the pool answers with the
// result once scanned (scanForResults:), sent without waiting, so that the run loop goes on
// meanwhile and the delegate is handed the result when it comes: one round trip, nothing to
// fetch.
//
// The pools' names, protocol, request and keys are the service's own (clients/scand); this client
// adds none. It connects only to a service running as root.
//
// An absent service answers a submission NO at once, so that nothing waits for an answer that
// cannot come; the outage is logged once, when it is first seen.
//
// Not for: deciding what a result means (the connection proxy), nor waiting for it (the broker).
// Threads: the main thread only; its answers come on the main run loop, never inside a call of
// the client's.
#pragma once

#include "clients/scand/scan_request.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/distant_object.h"
#include "platform/plist/value.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::web {

class TavrelScanDClient;

// What the client tells of the service's answers.
class TavrelScanDClientProtocol {
  public:
    // The answer to a web scan (submitWebScan): its scan result dictionary, or nullopt when the
    // scan ended without one (the service went or refused it, no answer within the time-out).
    virtual void scanClientDidFinishWebScan(TavrelScanDClient& client, const std::string& scanId,
                                            std::optional<pl::Dictionary> result) = 0;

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

    // submitWebScan:withBuffer:url: a request with no requester object, stream id 0, the URL as
    // name, no options and the content as buffer, answered later through
    // scanClientDidFinishWebScan. YES when it went out; NO when the call raised (logged each
    // time) or nobody serves the pool (logged once per outage), and then no answer comes.
    bool submitWebScan(const std::string& scanId, pl::Data content, const std::string& url);

  private:
    TavrelScanDClient(TavrelScanDClientProtocol* delegate, std::int32_t poolType);
    // Fills the reused request object, which travels whole.
    void fillRequest(const std::string& scanId, const std::string& resourceName, pl::Data buffer);
    // After a submission: logs why it was not taken, and answers whether it was.
    bool reportSubmission(bool taken);
    void webScanAnswered(const std::string& scanId, ipc::CallOutcome outcome);

    TavrelScanDClientProtocol* delegate_ = nullptr;
    std::int32_t poolType_;
    // Reused for every scan while the connection persists.
    std::shared_ptr<scand::ZTKScanRequest> scanRequest_;
    bool serviceAbsent_ = false; // an outage already logged
    ThreadAffinity affinity_;
};

} // namespace tavrel::web
