/*
 * Passes two kinds of event on to one send function, which the constructor stores before it hooks
 * up either source. A device-control notification is forwarded straight from its observer
 * callback. A block-event ticket takes two steps: the events are asked for, and the later answer
 * is logged record by record, then sent as one batch.
 */
#include "scanserver/relays/quarantine_relays.h"

#include "clients/scanserver/root_announcements.h"
#include "outside/scankit/threat_functions.h"
#include "scanserver/productlog/ss_log.h"
#include "scanserver/relays/device_control_event_observer.h"

namespace tavrel {
namespace {

constexpr std::string_view kWebLogSource = "com.tavrel.netsift";
constexpr int kNoticeLevel = 5;

// A missing key and a value that is not a string both give empty text, so a malformed event still
// yields a log line.
std::string quarantineTextOf(const pl::Dictionary& event, std::string_view key) {
    const auto found = event.find(key);
    if (found == event.end() || !found->second.isString()) {
        return "";
    }
    return *found->second.ifString();
}

} // namespace

std::string webThreatLogText(const pl::Dictionary& event, const std::string& timeStamp) {
    // With "content", threat "X" and site "a.example" the text reads "Threat: 'X' in a.example
    // blocked"; any other type, or none, takes the website wording below and drops the threat
    // name.
    if (quarantineTextOf(event, "detectionType") == "content") {
        return timeStamp + " Threat: '" + quarantineTextOf(event, "threatName") + "' in " +
               quarantineTextOf(event, "blockedSite") + " blocked\n\n";
    }
    return timeStamp + " Malicious Website: '" + quarantineTextOf(event, "blockedSite") +
           "' blocked\n\n";
}

void logWebThreatEvent(const pl::Dictionary& event, const WebThreatLogSinks& sinks) {
    const std::string text = webThreatLogText(event, scankit::threatTimeStamp());
    // The product log writes a line per line feed: the text's blank last line would be a line
    // of the source id alone after each entry.
    std::string_view entry = text;
    while (entry.ends_with('\n')) {
        entry.remove_suffix(1);
    }
    ss_log_log(kNoticeLevel, kWebLogSource, entry);
    // The setting is asked anew for each event, and only when both functions are set. The system
    // log gets the text with both line feeds, as only the view was shortened.
    if (sinks.logIntoSyslog && sinks.systemLog && sinks.logIntoSyslog()) {
        sinks.systemLog(text);
    }
}

QuarantineEventRelays::QuarantineEventRelays(SendToRootConnections sendToRootConnections,
                                             WebThreatLogSinks sinks,
                                             notify::DistributedNotificationCenter* center)
    : sendToRootConnections_(std::move(sendToRootConnections)), sinks_(std::move(sinks)) {
    deviceControlObservation_ = observeRootNotification(
        center, kKVQDeviceControlEventNotification, kKVQDeviceControlEventObject,
        [this](const notify::DistributedNotification& notification) {
            sendDeviceControlEvent(notification);
        });
    blockEventClient_ = HKBBlockEventClient::HKBClientWithDelegate(this, center);
}

QuarantineEventRelays::~QuarantineEventRelays() {
    // The client is held by shared pointer and may outlive the relays, so it must not keep a
    // pointer to them.
    blockEventClient_->setDelegate(nullptr);
}

void QuarantineEventRelays::sendDeviceControlEvent(
    const notify::DistributedNotification& notification) {
    sendToRootConnections_(
        {{std::string(kDeviceControlEventKey), pl::Value(notification.userInfo)}});
}

void QuarantineEventRelays::HKBClientDidReceiveBlockEventsWithTicket(HKBBlockEventClient& client,
                                                                     const std::string& ticket) {
    // The answer never comes once the client is gone, and the client goes with the relays.
    client.blockEventsForTicketAsync(ticket, [this](std::optional<pl::Array> events) {
        // No answer relays nothing, while an empty array still goes out as an empty batch.
        if (events) {
            relayBlockEvents(std::move(*events));
        }
    });
}

void QuarantineEventRelays::relayBlockEvents(pl::Array events) {
    for (const pl::Value& event : events) {
        if (const pl::Dictionary* record = event.ifDictionary()) {
            logWebThreatEvent(*record, sinks_);
        }
    }
    // Sent after the loop because the move empties the array. Entries that are not dictionaries
    // were not logged but are still sent.
    sendToRootConnections_({{std::string(kWebFilterBlockEventsKey), pl::Value(std::move(events))}});
}

} // namespace tavrel
