// What the installer deployer Plantwright and the programs that follow it agree on: its status
// protocol, the notifications it posts and where it lies in an installer bundle. The removal
// application includes this header.
//
// - After its start Plantwright posts kZTKInstallationStatusServiceStartedNotification, object the
//   installer bundle's path, user info {kZTKInstallationStatusServiceName: its service name},
//   then kZTKInstallationStatusUpdatedNotification with the same object on each change of state.
//   It runs as root and posts as root; observers accept root posters only.
// - Its status service answers ZTKInstallationStatusProtocol until shutdownService.
//
// Not for: the meaning of the states (the installer constants of the programs that show them).
#pragma once

#include "platform/ipc/protocol.h"

#include <string_view>

namespace tavrel::plantwright {

inline constexpr std::string_view kZTKPlantwrightPath = "Contents/MacOS/Plantwright";
inline constexpr std::string_view kZTKInstallationStatusServiceStartedNotification =
    "com.tavrel.installer.deployer.started";
inline constexpr std::string_view kZTKInstallationStatusUpdatedNotification =
    "com.tavrel.installer.update";
inline constexpr std::string_view kZTKInstallationStatusServiceName = "serviceName";

inline constexpr std::string_view kZTKInstallationStatusProtocolName =
    "ZTKInstallationStatusProtocol";
// -> int, an installer state.
inline constexpr std::string_view kGetCurrentState = "getCurrentState";
// -> 64-bit integer, per cent done; above 100 when progress cannot be measured.
inline constexpr std::string_view kGetProgress = "getProgress";
// One-way.
inline constexpr std::string_view kShutdownService = "shutdownService";
// One-way.
inline constexpr std::string_view kCancelInstallation = "cancelInstallation";

// The protocol, registered in the process at the first call. Any thread.
const ipc::Protocol& ZTKInstallationStatusProtocol();

} // namespace tavrel::plantwright
