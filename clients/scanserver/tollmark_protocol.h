// KVQTollmarkProtocol: the interface of the scheduler service "KVQTollmark", its notification
// names and keys. Shared by the scheduler (server side) and its clients (Tollmark, the desktop
// application).
//
// Not for: what the methods do (scanserver/scheduler/tollmark.h).
#pragma once

#include "platform/ipc/protocol.h"

namespace tavrel::scheduler {

inline constexpr const char* kKVQTollmarkServiceName = "KVQTollmark";
inline constexpr const char* kKVQTollmarkProtocolName = "KVQTollmarkProtocol";

// Posted to all sessions after a scan's schedule changed, with {"Identifier": identifier}.
inline constexpr const char* kKVQScanScheduledNotification = "KVQScanScheduled";
inline constexpr const char* kKVQScanUnscheduledNotification = "KVQScanUnscheduled";
inline constexpr const char* kKVQPreferenceScanIdentifier = "Identifier";

// Selectors, as they travel.
inline constexpr const char* kReloadScheduledScans = "reloadScheduledScans";
inline constexpr const char* kScheduleScan = "scheduleScanWithName:identifier:ownerUID:days:times:";
inline constexpr const char* kRenameScan = "renameScanWithIdentifier:identifier:";
inline constexpr const char* kUnscheduleScan = "unscheduleScanWithIdentifier:";
inline constexpr const char* kScanIsScheduled = "scanIsScheduled:";
inline constexpr const char* kScheduledScanList = "scheduledScanList";
inline constexpr const char* kNextScheduledScanDate = "nextScheduledScanDate";

// The protocol, registered in the process on first use. Every argument travels by copy.
const ipc::Protocol& KVQTollmarkProtocol();

} // namespace tavrel::scheduler
