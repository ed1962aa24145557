// What the web-protection service and its block-event clients agree on: the Distributed Objects
// service that hands out block events by ticket, its protocol, the notification that announces a
// ticket, and the keys and fixed values of a block event record.
// Not for: serving (web/daemon/) or fetching (scanserver/relays/) the events.
#pragma once

#include "platform/ipc/protocol.h"

#include <string_view>

namespace tavrel {

inline constexpr std::string_view kWebBlockServiceName =
    "com.tavrel.hkb.distantobject.requestserver";
inline constexpr std::string_view kHKBEventRequestProtocolName = "HKBEventRequestProtocol";
inline constexpr std::string_view kWebBlockNotification = "com.tavrel.hkb.notification.didblock";
inline constexpr std::string_view kWebBlockNotificationSender =
    "com.tavrel.hkb.notification.sender";
inline constexpr std::string_view kWebBlockNotificationTicket =
    "com.tavrel.hkb.notification.ticket";

inline constexpr std::string_view kBlockEventsForTicketSelector = "blockEventsForTicket:";

// Keys of a block event record; every value is a string.
inline constexpr std::string_view kBlockEventDetectionTypeKey = "detectionType";
inline constexpr std::string_view kBlockEventBlockedSiteKey = "blockedSite";
inline constexpr std::string_view kBlockEventReferringURLKey = "referringURL";
inline constexpr std::string_view kBlockEventThreatNameKey = "threatName";
inline constexpr std::string_view kBlockEventRuleIDKey = "ruleID";
inline constexpr std::string_view kBlockEventActionKey = "action";
inline constexpr std::string_view kBlockEventIdSourceKey = "idSource";
inline constexpr std::string_view kBlockEventIDKey = "ID";

// Values of "detectionType", "action" and "idSource".
inline constexpr std::string_view kBlockEventDetectionTypeURL = "url";
inline constexpr std::string_view kBlockEventDetectionTypeContent = "content";
inline constexpr std::string_view kBlockEventActionBlocked = "blocked";
inline constexpr std::string_view kBlockEventIdSource = "KVQMWOSX";

// blockEventsForTicket: (ticket string) -> array of block event records, or nil.
const ipc::Protocol& HKBEventRequestProtocol();

} // namespace tavrel
