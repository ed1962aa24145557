// The quarantine socket's event relays: device-control event records ("KVQDeviceControlEvent",
// posted by the device-control observer) and the web-protection service's block events go to
// the root clients of the quarantine socket, as {"DeviceControlEventKey": record} and
// {"WebFilterBlockEventsKey": [records]}, without "MessageType". Each block event is also written
// to the product log (logWebThreatEvent).
//
// The relays hear "KVQDeviceControlEvent" only from root: any local user can post it, and root
// clients would act on a forged device event. They reach root connections only through the
// function the quarantine server gives them (its sendToRootConnections), which filters by the
// kernel-verified peer.
//
// The web-protection service may take until its call's time-out to hand out a ticket's events,
// and the thread that hears the ticket serves every scan request: the events are asked for
// without waiting and relayed when they come.
//
// Not for: the quarantine socket itself, or which connections are root's.
// Threads: the scan server's main thread, with its run loop.
#pragma once

#include "clients/web/block_event_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <functional>
#include <memory>
#include <string>

namespace tavrel {

inline constexpr std::string_view kDeviceControlEventKey = "DeviceControlEventKey";
inline constexpr std::string_view kWebFilterBlockEventsKey = "WebFilterBlockEventsKey";

// Where a web-block line goes besides the product log.
struct WebThreatLogSinks {
    // The on-access setting "LogIntoSyslog"; null: never.
    std::function<bool()> logIntoSyslog;
    // Writes a threat text to the system log as on-access threat lines are written.
    std::function<void(const std::string&)> systemLog;
};

// logWebThreatEvent: "<time stamp> Threat: '<name>' in <site> blocked\n\n" for "content", else
// "<time stamp> Malicious Website: '<site>' blocked\n\n", to the product log under
// "com.tavrel.netsift" as one line (without the blank one its line ends would make), and to the
// system log when asked.
void logWebThreatEvent(const pl::Dictionary& event, const WebThreatLogSinks& sinks);

// The text of that line.
std::string webThreatLogText(const pl::Dictionary& event, const std::string& timeStamp);

class QuarantineEventRelays final : public HKBBlockEventClientProtocol {
  public:
    using SendToRootConnections = std::function<void(const pl::Dictionary&)>;

    // Observes "KVQDeviceControlEvent" on `center` (the default centre when null) and creates
    // the block-event client.
    QuarantineEventRelays(SendToRootConnections sendToRootConnections, WebThreatLogSinks sinks,
                          notify::DistributedNotificationCenter* center = nullptr);
    ~QuarantineEventRelays() override;

    // sendDeviceControlEvent:
    void sendDeviceControlEvent(const notify::DistributedNotification& notification);
    void HKBClientDidReceiveBlockEventsWithTicket(HKBBlockEventClient& client,
                                                  const std::string& ticket) override;

    HKBBlockEventClient& blockEventClient() { return *blockEventClient_; }

  private:
    void relayBlockEvents(pl::Array events);

    SendToRootConnections sendToRootConnections_;
    WebThreatLogSinks sinks_;
    notify::DistributedNotificationCenter::Registration deviceControlObservation_;
    std::shared_ptr<HKBBlockEventClient> blockEventClient_;
};

} // namespace tavrel
