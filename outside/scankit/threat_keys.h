// Keys of a threat event: the threat itself, its components (one per file or place it was found)
// and the actions taken on it. A threat event is an event (event_keys.h) of category
// QDMEventCategoryThreatDetails and severity QDMEventSeverityThreat that carries these keys.
//
// For: the executors that report threats and the scan server that lists, merges and stores them.
// Not for: the keys the scan server adds itself (the threat identifier, the date of the latest
// report, the component's disinfectable flag); the server defines those.
#pragma once

#include <cstdint>
#include <string_view>

namespace scankit {

// Threat level.
inline constexpr std::string_view QDMThreatName = "ThreatName";
inline constexpr std::string_view QDMThreatLongName = "ThreatLongName";
inline constexpr std::string_view QDMThreatClass =
    "ThreatClass"; // number; 7 controlled application
inline constexpr std::string_view QDMThreatSubType = "ThreatSubType";
inline constexpr std::string_view QDMThreatSubTypeNum = "ThreatSubTypeNum";
inline constexpr std::string_view QDMThreatScanType = "ThreatScanType"; // number; 0 on access
inline constexpr std::string_view QDMThreatDateDetected = "DateDetected";
inline constexpr std::string_view QDMThreatIsSingleComponent = "IsSingleComponent";
inline constexpr std::string_view QDMThreatIsDisinfectable = "ThreatIsDisinfectable";
inline constexpr std::string_view QDMThreatIsFullScanRequired = "IsFullScanRequired";
inline constexpr std::string_view QDMThreatIsRebootRequired = "IsRebootRequired";
inline constexpr std::string_view QDMThreatIsManualCleanupRequired = "IsManualCleanupRequired";
// Opaque data from which a cleanup executor can clean the threat up without scanning again.
inline constexpr std::string_view QDMThreatSerialisation = "ThreatSerialisation";
// Array of action numbers, oldest first.
inline constexpr std::string_view QDMThreatActions = "ThreatActions";
inline constexpr std::string_view QDMThreatOnAccessCleanupStarted = "OnAccessCleanupStarted";
inline constexpr std::string_view QDMThreatComponents = "ThreatComponents";

inline constexpr std::uint32_t QDMThreatClassControlledApplication = 7;
inline constexpr std::uint32_t QDMThreatScanTypeOnAccess = 0;

// Component level.
inline constexpr std::string_view QDMThreatComponentFilePath = "FilePath";
inline constexpr std::string_view QDMThreatComponentOriginalFilePath = "OriginalFilePath";
inline constexpr std::string_view QDMThreatComponentLocationInformation = "LocationInformation";
inline constexpr std::string_view QDMThreatComponentOriginalLocation = "OriginalLocation";
inline constexpr std::string_view QDMThreatComponentName = "ComponentName";
inline constexpr std::string_view QDMThreatComponentType = "ComponentType"; // 1 a file
inline constexpr std::string_view QDMThreatComponentIsSecondary = "IsSecondary";
inline constexpr std::string_view QDMThreatComponentDisinfectionResult = "DisinfectionResult";

// Action numbers (QDMThreatActions) that the on-access detections write.
inline constexpr std::uint32_t QDMThreatActionDisinfected = 1;
inline constexpr std::uint32_t QDMThreatActionMoved = 2;
inline constexpr std::uint32_t QDMThreatActionDeleted = 3;
inline constexpr std::uint32_t QDMThreatActionDisinfectionUnavailable = 4;
inline constexpr std::uint32_t QDMThreatActionDisinfectionFailed = 5;
inline constexpr std::uint32_t QDMThreatActionMoveFailed = 6;
inline constexpr std::uint32_t QDMThreatActionDeleteFailed = 7;

} // namespace scankit
