// Keys of a scan: the observed properties whose changes scan clients mirror, the configuration
// options of a scan, the execution states and groups, and the scan notifications.
//
// For: everything that starts, relays or shows a scan. Not for: event or threat keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace scankit {

// Observed properties of a scan, also the keys of the progress the scan server relays.
inline constexpr std::string_view QDMScanExecutionStateKey = "ExecutionState";
inline constexpr std::string_view QDMScanStartedByPIDKey = "StartedByPID";
inline constexpr std::string_view QDMScanThreatsKey = "Threats";
inline constexpr std::string_view QDMScanErrorsKey = "Errors";
inline constexpr std::string_view QDMScanFilesRemainingKey = "FilesRemaining";
inline constexpr std::string_view QDMScanFilesScannedKey = "FilesScanned";
inline constexpr std::string_view QDMScanLargeFileKey = "LargeFile";
inline constexpr std::string_view QDMScanLargeFileNameKey = "LargeFileName";
inline constexpr std::string_view QDMScanAmountCompletedKey = "AmountCompleted";
// The amount completed of a finished run: amountCompleted() is a percentage.
inline constexpr double QDMScanAmountCompletedWhole = 100.0;
inline constexpr std::string_view QDMScanLastLogKey = "LastLog";
// Further observed properties of a scan.
inline constexpr std::string_view QDMScanNameKey = "Name";
inline constexpr std::string_view QDMScanIsRunningKey = "IsRunning";
inline constexpr std::string_view QDMScanLastScannedKey = "LastScanned";
inline constexpr std::string_view QDMScanLogPathKey = "LogPath";

// Execution states (QDMScanExecutionStateKey); 2 and 3 both mean the scan is scanning.
inline constexpr std::uint32_t QDMScanExecutionStateIdle = 0;
inline constexpr std::uint32_t QDMScanExecutionStateCounting = 1;
inline constexpr std::uint32_t QDMScanExecutionStateScanning = 2;

// Groups of a scan. Scans the product makes for itself (rescans, clean-ups) use the internal
// group.
inline constexpr std::uint32_t QDMScanGroupDefault = 1;
inline constexpr std::uint32_t QDMScanGroupSystem = 2;
inline constexpr std::uint32_t QDMScanGroupUser = 4;
inline constexpr std::uint32_t QDMScanGroupInternal = 16;

// The dictionary of a scan's configuration options, and the options in it.
inline constexpr std::string_view QDMScanConfigurationOptions = "QDMScanConfigurationOptions";
inline constexpr std::string_view QDMScanType = "ScanType"; // number; 0 on access
inline constexpr std::int64_t QDMScanTypeOnDemand = 1;      // what a scan without the option is
inline constexpr std::string_view QDMScanArchivesKey = "ScanArchives";
inline constexpr std::string_view QDMScanControlledApplicationsKey = "ScanControlledApplications";
inline constexpr std::string_view QDMScanAutoDisinfectKey = "AutoDisinfect";
inline constexpr std::string_view QDMScanInfectedFileKey = "InfectedFile";
// 0 move into QDMScanInfectedFolderKey, 1 delete.
inline constexpr std::string_view QDMScanInfectedFileActionKey = "InfectedFileAction";
inline constexpr std::uint32_t QDMScanInfectedFileActionMove = 0;
inline constexpr std::uint32_t QDMScanInfectedFileActionDelete = 1;
inline constexpr std::string_view QDMScanInfectedFolderKey = "InfectedFolder";
// Dictionary of engine options by name ("FullSkorl": boolean).
inline constexpr std::string_view QDMScanOrvexOptionsKey = "OrvexOptions";
// Array of exclusion rules (exclusion.h), as texts.
inline constexpr std::string_view QDMScanExclusionsKey = "Exclusions";

// "ScanComplete" of a completion status: 1 when the run reached its end, 0 otherwise.
inline constexpr std::string_view QDMScanCompleteKey = "ScanComplete";

// Posted when a scan has stopped; object: the scan.
inline constexpr std::string_view QDMScanDidStopNotification = "QDMScanDidStopNotification";
inline constexpr std::string_view QDMScanExecutionStateChange = "QDMScanExecutionStateChange";
// Posted to all sessions when system scans were added; the scan server posts the removed and
// modified ones under its own names.
inline constexpr std::string_view kKVQSystemScansAddedNotification = "KVQSystemScansAdded";
// Preference key under which a scan's identifier is kept.
inline constexpr std::string_view kKVQPreferenceScanIdentifier = "Identifier";

} // namespace scankit
