// HKBBlockEventClient: the client of the web-protection service's block events. The service
// announces each batch of blocked accesses with the distributed notification
// "com.tavrel.hkb.notification.didblock" carrying a ticket, and hands out the block event records
// of a ticket over its Distributed Objects service "com.tavrel.hkb.distantobject.requestserver"
// (`blockEventsForTicket:`). The client tells its delegate of each ticket.
//
// Only root's announcements are heard (any local user can post a notification), and the service
// must run as root (TavrelDistantObject's server check).
//
// Not for: what is done with the events (quarantine_relays.h).
// Threads: create, use and destroy on the thread of the notification centre's run loop; the
// delegate and the answers of blockEventsForTicketAsync are called there.
#pragma once

#include "clients/web/block_event_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/protocol.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

class HKBBlockEventClient;

class HKBBlockEventClientProtocol {
  public:
    virtual ~HKBBlockEventClientProtocol() = default;
    virtual void HKBClientDidReceiveBlockEventsWithTicket(HKBBlockEventClient& client,
                                                          const std::string& ticket) = 0;
};

class HKBBlockEventClient final : public TavrelDistantObject {
  public:
    // HKBClientWithDelegate: a client telling `delegate` (not owned; may be null) of the tickets
    // announced on `center` (the default centre when null).
    static std::shared_ptr<HKBBlockEventClient>
    HKBClientWithDelegate(HKBBlockEventClientProtocol* delegate,
                          notify::DistributedNotificationCenter* center = nullptr);

    explicit HKBBlockEventClient(notify::DistributedNotificationCenter* center = nullptr);
    ~HKBBlockEventClient() override; // stops observing

    HKBBlockEventClientProtocol* delegate() const { return delegate_; }
    void setDelegate(HKBBlockEventClientProtocol* delegate) { delegate_ = delegate; }

    // The records of the ticket, asked without waiting, as a thread that serves others must
    // (forwardAsync): `answered` runs later, on this thread's run loop, with the records, or
    // nullopt when the service answered nil or the call failed (its time-out, the connection's
    // death), never after this client is gone. False, and never an answer, when the call did not
    // go out (the service is absent, or sending failed).
    bool blockEventsForTicketAsync(const std::string& ticket,
                                   std::function<void(std::optional<pl::Array>)> answered);

    // blockEventNotification:
    void blockEventNotification(const notify::DistributedNotification& notification);

  private:
    HKBBlockEventClientProtocol* delegate_ = nullptr;
    notify::DistributedNotificationCenter::Registration observation_;
};

} // namespace tavrel
