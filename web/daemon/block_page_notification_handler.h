// HKBBlockPageNotificationHandler: the web-protection service's block events. Each block a
// connection proxy reports becomes a record (blockEventRecord); the records of five seconds,
// at most 20, form one batch, stored under a new ticket and announced by distributed
// notification; the scan server then fetches the batch by ticket over the Distributed Objects
// service "com.tavrel.hkb.distantobject.requestserver" (a protocol checker of
// HKBEventRequestProtocol, the suite's connection authenticator as delegate).
//
// Who may fetch: tickets are announced to every process, and a record names the site a user
// visited, so only callers whose kernel-verified uid is root (the scan server) are answered;
// anybody else gets nil and a log line.
// The cache keeps at most 19 tickets between batches; a full cache drops the oldest ticket.
//
// Not for: deciding what is blocked (the web engine) or what the scan server does with events.
// Threads: made, used and destroyed on the thread of its run loop (the main run loop in the
// daemon), where the batch timer fires and the service is served.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/server.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "web/engine/scan_services.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrel::web {

inline constexpr std::size_t kBlockEventBatchLimit = 20;
inline constexpr std::chrono::seconds kBlockEventCoalesceInterval{5};
// A full cache drops one ticket, so it holds one fewer between batches.
inline constexpr std::size_t kBlockEventCacheLimit = 20;

// The block event record of a block: "url" with the rule id for a reputation answer (kind 1 or
// 2), "content" with "0" for a content scan; a new ID of 25 characters.
pl::Dictionary blockEventRecord(const ScanResults& results, const std::string& blockedSite,
                                const std::string& referringURL);

class HKBBlockPageNotificationHandler {
  public:
    // sharedBlockPageNotificationHandler: on the main run loop, made on first use, never freed.
    static HKBBlockPageNotificationHandler& sharedBlockPageNotificationHandler();

    // A handler of its own on `loop`, serving under `serviceName` (tests).
    explicit HKBBlockPageNotificationHandler(RunLoop& loop,
                                             std::string serviceName = defaultServiceName());
    ~HKBBlockPageNotificationHandler();
    HKBBlockPageNotificationHandler(const HKBBlockPageNotificationHandler&) = delete;
    HKBBlockPageNotificationHandler& operator=(const HKBBlockPageNotificationHandler&) = delete;

    static std::string defaultServiceName();

    // Publishes the service; only the first call does anything. A failed registration is
    // logged; blocks are still batched and announced.
    void vendService();
    bool isVended() const { return server_ != nullptr; }
    // Stops serving and removes the name it registered (its socket and lock file), as a daemon
    // does on its way out; blocks are still batched and announced. Not vended again.
    void withdrawService();

    void blockEventDidOccur(pl::Dictionary record);
    void prepareAndPostEvent(pl::Dictionary record);
    // Closes the batch being collected: ticket, cache, notification.
    void coalesceFireAction();
    // The records of the ticket for a caller of these credentials; nullopt (nil) for an unknown
    // ticket or a caller other than root.
    std::optional<pl::Array> blockEventsForTicket(const std::string& ticket,
                                                  const ipc::PeerCredentials& caller);

    // For tests: the tickets held, oldest first, and the records waiting in the open batch.
    std::deque<std::string> tickets() const { return ticketOrder_; }
    std::size_t unsentCount() const { return unsentEvents_ ? unsentEvents_->size() : 0; }
    // The service's root object: the protocol checker in front of the handler.
    const std::shared_ptr<ipc::DistantObject>& eventRequestService() const {
        return eventRequestService_;
    }

  private:
    class Responder;

    RunLoop& loop_;
    std::string serviceName_;
    std::map<std::string, pl::Array> eventCache_;
    std::deque<std::string> ticketOrder_; // eventCache_'s tickets, oldest first
    std::optional<pl::Array> unsentEvents_;
    Timer eventCoalesceTimer_;
    std::shared_ptr<KVQConnectionAuthenticator> connectionAuthenticator_;
    std::shared_ptr<Responder> responder_;
    std::shared_ptr<ipc::DistantObject> eventRequestService_;
    std::unique_ptr<ipc::Server> server_;
    ThreadAffinity affinity_;
    bool vendAttempted_ = false;
};

} // namespace tavrel::web
