// KVQDCClient: the client of the device-control service, a component outside this system that
// reports devices it allowed, blocked or made read-only. The service announces each batch of
// events with the distributed notification "com.tavrel.devctrl.notification.event" carrying a
// ticket, and hands out the events of a ticket over its Distributed Objects service
// "com.tavrel.devctrl.distantobject.requestserver" (`eventsForTicket:`). The client tells its
// delegate of each ticket; the delegate fetches the events through the client, or through a
// proxy of its own (deviceEventsForTicketAsync), without waiting.
//
// Only root's announcements are heard: any local user can post a notification, and a forged
// ticket would make the client fetch and relay events on a stranger's word. The service itself
// must run as root (TavrelDistantObject's server check).
//
// Not for: what the events mean (the scan server's device-control observer).
// Threads: create, use and destroy on the thread of the notification centre's run loop (the main
// thread with the default centre); the delegate is called there.
#pragma once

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

inline constexpr std::string_view kDeviceControlServiceName =
    "com.tavrel.devctrl.distantobject.requestserver";
inline constexpr std::string_view kDCEventRequestProtocolName = "DCEventRequestProtocol";
inline constexpr std::string_view kDeviceControlServerDidStartNotification =
    "com.tavrel.devctrl.notification.serverdidstart";
inline constexpr std::string_view kDeviceControlEventNotification =
    "com.tavrel.devctrl.notification.event";
inline constexpr std::string_view kDeviceControlNotificationSender =
    "com.tavrel.devctrl.notification.sender";
inline constexpr std::string_view kDeviceControlNotificationTicket =
    "com.tavrel.devctrl.notification.ticket";

// eventsForTicket: (ticket string) -> array of device event dictionaries, or nil.
const ipc::Protocol& DCEventRequestProtocol();

// The events of `ticket` asked without waiting through `service`, a proxy of the device-control
// service: a client's own, or one that a thread which must not use the client made for itself
// (on that thread's run loop, see TavrelDistantObject::forwardAsync). `answered` runs later, on
// the calling thread's run loop, with the events, or nullopt when the service answered nil or
// the call failed, never after `service` is gone. False, and never an answer, when the call did
// not go out (the service is absent, or sending failed).
bool deviceEventsForTicketAsync(TavrelDistantObject& service, const std::string& ticket,
                                std::function<void(std::optional<pl::Array>)> answered);

class KVQDCClient;

class KVQDeviceControlClientProtocol {
  public:
    virtual ~KVQDeviceControlClientProtocol() = default;
    virtual void deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient& client,
                                                                    const std::string& ticket) = 0;
};

class KVQDCClient final : public TavrelDistantObject {
  public:
    // KVQDClientWithDelegate: a client telling `delegate` (not owned; may be null) of the
    // tickets announced on `center` (the default centre when null).
    static std::shared_ptr<KVQDCClient>
    KVQDClientWithDelegate(KVQDeviceControlClientProtocol* delegate,
                           notify::DistributedNotificationCenter* center = nullptr);

    explicit KVQDCClient(notify::DistributedNotificationCenter* center = nullptr);
    ~KVQDCClient() override; // stops observing

    KVQDeviceControlClientProtocol* delegate() const { return delegate_; }
    void setDelegate(KVQDeviceControlClientProtocol* delegate) { delegate_ = delegate; }

    // deviceEventsForTicketAsync through this client, on this thread's run loop.
    bool eventsForTicketAsync(const std::string& ticket,
                              std::function<void(std::optional<pl::Array>)> answered);

    // deviceEventNotification:
    void deviceEventNotification(const notify::DistributedNotification& notification);

  private:
    KVQDeviceControlClientProtocol* delegate_ = nullptr;
    notify::DistributedNotificationCenter::Registration observation_;
};

} // namespace tavrel
