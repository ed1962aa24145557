// Keys and defaults of the common settings (domain "com.tavrel.kvq") that more than one program
// reads: the configuration daemon registers the defaults; the on-access daemon, the scan server and
// the engine scanning service read the values, and a reader that finds no usable value falls back
// to the same default. One home, so that a key or a default cannot drift between them.
//
// Not for: keys only one program reads (they stay with it), reading rules (each reader keeps its
// own), the application-control domain (app_control_settings.h).
// Threads: constants; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::commonsettings {

// On-access scanning.
inline constexpr std::string_view kAutoLaunchKey = "AutoLaunch";
inline constexpr bool kDefaultAutoLaunch = true;
inline constexpr std::string_view kFullScanKey = "FullScan";
inline constexpr bool kDefaultFullScan = false;
inline constexpr std::string_view kInArchivesKey = "InArchives";
inline constexpr bool kDefaultInArchives = false;
inline constexpr std::string_view kNetworkVolumesKey = "NetworkVolumes";
inline constexpr bool kDefaultNetworkVolumes = false;
// Paths the on-access daemon leaves alone; none by default.
inline constexpr std::string_view kExcludedItemKey = "ExcludedItem";

// Live lookup.
inline constexpr std::string_view kNimbrelEnabledKey = "NimbrelEnabled";
inline constexpr bool kDefaultNimbrelEnabled = true;

// What happens to a file the engine could not disinfect.
inline constexpr std::string_view kEnableDisinfectKey = "EnableDisinfect";
inline constexpr bool kDefaultEnableDisinfect = false;
inline constexpr std::string_view kNonDisinfectActionKey = "NonDisinfectAction";
inline constexpr std::string_view kNonDisinfectActionNothing = "N";
inline constexpr std::string_view kNonDisinfectActionDelete = "D";
inline constexpr std::string_view kNonDisinfectActionMove = "M";
inline constexpr std::string_view kDefaultNonDisinfectAction = kNonDisinfectActionNothing;
// Where "M" moves the file.
inline constexpr std::string_view kNonDisinfectFolderKey = "NonDisinfectFolder";
inline constexpr std::string_view kDefaultInfectedFolder = "/Users/Shared/Infected";

// Whether on-access lines also go to the system log.
inline constexpr std::string_view kLogIntoSyslogKey = "LogIntoSyslog";
inline constexpr bool kDefaultLogIntoSyslog = false;
// The product log's suite path; its default is paths::kProductLog.
inline constexpr std::string_view kLogFilePathKey = "LogFilePath";

// On-access alerts on the desktop: "V" shows them, "E" shows errors too, anything else none.
inline constexpr std::string_view kAlertTypeKey = "AlertType";
inline constexpr std::string_view kAlertTypeAlerts = "V";
inline constexpr std::string_view kAlertTypeAlertsAndErrors = "E";
inline constexpr std::string_view kDefaultAlertType = kAlertTypeAlerts;

// Alert mail: for on-demand and scheduled scans, for on-access detections, and whether errors are
// mailed too (only when the type is "A").
inline constexpr std::string_view kEmailForGUIKey = "EmailForGUI";
inline constexpr bool kDefaultEmailForGUI = false;
inline constexpr std::string_view kEmailForVGKey = "EmailForVG";
inline constexpr bool kDefaultEmailForVG = false;
inline constexpr std::string_view kEmailNotifTypeKey = "EmailNotifType";
inline constexpr std::string_view kEmailNotifTypeThreats = "V";
inline constexpr std::string_view kEmailNotifTypeThreatsAndErrors = "A";
inline constexpr std::string_view kDefaultEmailNotifType = kEmailNotifTypeThreats;
// Each of these is the empty text, or the empty list, by default.
inline constexpr std::string_view kEmailRecipientKey = "EmailRecipient";
inline constexpr std::string_view kEmailRecipientListKey = "EmailRecipientList";
inline constexpr std::string_view kEmailSenderKey = "EmailSender";
inline constexpr std::string_view kSMTPServerAddrKey = "SMTPServerAddr";
inline constexpr std::string_view kSMTPServerPortKey = "SMTPServerPort";
inline constexpr std::uint16_t kDefaultSMTPServerPort = 25;

} // namespace tavrel::commonsettings
