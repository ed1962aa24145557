// Keys and values of the scan kit's event dictionaries: what an executor posts per event (a
// threat, an engine error, a fatal error, a note) under QDMEventNotification, and what scan
// workers relay to the scan server and the server turns into notification records.
//
// For: building and reading events. Not for: the threat keys inside a threat event
// (threat_keys.h) or scan progress keys (scan_keys.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace scankit {

// Posted by a scan executor once per event; object: the executor, user info: the event.
inline constexpr std::string_view QDMEventNotification = "QDMEventNotification";

// How serious an event is: a text under QDMEventSeverity.
inline constexpr std::string_view QDMEventSeverity = "EventSeverity";
inline constexpr std::string_view QDMEventSeverityInfo = "Info";
inline constexpr std::string_view QDMEventSeverityError = "Error";
inline constexpr std::string_view QDMEventSeverityErrorNotifyingUser = "ErrorNotifyingUser";
inline constexpr std::string_view QDMEventSeverityThreat = "Threat";

// What an event is about: a text under QDMEventCategory.
inline constexpr std::string_view QDMEventCategory = "EventCategory";
inline constexpr std::string_view QDMEventCategorySystem = "System";
inline constexpr std::string_view QDMEventCategoryThreatDetails = "ThreatDetails";

// Engine errors: a number from 0 to QDMEventEngineErrorCount - 1 under QDMEventEngineError.
// Fatal errors: a number from 0 to QDMEventFatalErrorCount - 1 under QDMEventFatalError; 0 means
// the virus data is corrupt or missing, 1 and 2 a fault of the installation (2 also a scan that
// could not start).
inline constexpr std::string_view QDMEventEngineError = "EngineError";
inline constexpr std::string_view QDMEventFatalError = "FatalError";
inline constexpr std::uint32_t QDMEventEngineErrorCount = 10;
inline constexpr std::uint32_t QDMEventFatalErrorCount = 3;

// The file an error event is about (text), and the reason of a failure (text).
inline constexpr std::string_view QDMEventFilePath = "EventFilePath";
inline constexpr std::string_view QDMEventReason = "EventReason";

} // namespace scankit
