// ScanServerProtocol: the interface of the scan server's Distributed Objects service
// "TavrelScanServer", its names and the key of the build number among the versions it answers.
// Shared by the service (scanserver/service) and its clients: the menu-bar agent asks through it
// whether a scan is running, the desktop application purges the product log and reads the engine
// and virus-data versions.
//
// Not for: what the methods do or who may call them (scanserver/service/scan_server_service.h).
#pragma once

#include "platform/ipc/protocol.h"

#include <string_view>

namespace tavrel {

inline constexpr std::string_view kScanServerDOName = "TavrelScanServer";
inline constexpr std::string_view kScanServerProtocolName = "ScanServerProtocol";
inline constexpr std::string_view kBuildNumberKey = "BuildNumber";

// Selectors, as they travel.
inline constexpr std::string_view kShouldDisplayActiveScanAnimationForUID =
    "shouldDisplayActiveScanAnimationForUID:";
inline constexpr std::string_view kIsScanLocalDrivesRunningForUID =
    "isScanLocalDrivesRunningForUID:";
inline constexpr std::string_view kPurgeLogFile = "purgeLogFile";
inline constexpr std::string_view kGetOrvexVersionInfo = "getOrvexVersionInfo";

// The protocol, registered in the process on first use. Every argument travels by copy.
const ipc::Protocol& ScanServerProtocol();

} // namespace tavrel
