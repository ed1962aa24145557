// ScanServerConstants: the one table of message types and keys spoken on the scan server's three
// framed channels: the scan socket (scan clients and the scan dispatch), the quarantine socket
// (the quarantine manager and the threat-list server) and the worker socket pair (the scan
// server and its scan workers). Every sender and handler of those messages names them here.
//
// For: the literals of the protocol. Not for: the scan kit's own status, event and threat keys,
// which messages also carry (outside/scankit/*_keys.h), nor what a message makes a peer do.
#pragma once

#include <string_view>

namespace tavrel::scanclient {

// Distributed notifications the scan server posts, as root: it has started (clients drop their
// connections), and system scans were deleted (user info "ScanInfo": array of {"Name",
// "Identifier"}).
inline constexpr std::string_view kKVQScanServerStartingNotification = "KVQScanServerStarting";
inline constexpr std::string_view kKVQSystemScansRemovedNotification = "KVQSystemScansRemoved";

// Keys.
inline constexpr std::string_view kScanMessageTypeKey = "MessageType";
// The scan's identifier; in cleanup, file-access and file-scan messages the request's.
inline constexpr std::string_view kScanIdentifierKey = "ScanIdentifier";
inline constexpr std::string_view kScanNameKey = "ScanName";
inline constexpr std::string_view kScanLogfileKey = "ScanLog";
// Keyed archive of the scan to run, its root archived under the class name "QDMIPCScan".
inline constexpr std::string_view kScanArchivedKey = "ArchivedScan";
inline constexpr std::string_view kScanStartedByPIDKey = "StartedByPID";
inline constexpr std::string_view kTerminateScanOnClientExitKey = "TerminateScanOnClientExit";
// 32 bytes: the external form of an authorization of the sending process.
inline constexpr std::string_view kAuthorizationFormKey = "AuthorizationExternalForm";
// 1 when the worker's scan ran to its end; 0 also for a worker that died.
inline constexpr std::string_view kScanCompleteKey = "ScanComplete";
// The text of a server error; also the message type of error replies.
inline constexpr std::string_view kScanErrorKey = "ScanError";
inline constexpr std::string_view kScanContextKey = "ScanContext";
inline constexpr std::string_view kScanErrorMessageKey = "ScanErrorMessage";
inline constexpr std::string_view kDeleteFailedScanRunning = "kDeleteFailedScanRunning";
inline constexpr std::string_view kThreatInfoListKey = "ThreatInfoList";
inline constexpr std::string_view kThreatIdListKey = "ThreatIdentifiers";
inline constexpr std::string_view kFilenamesKey = "Filenames";
inline constexpr std::string_view kThreatRemovalReasonKey = "ThreatRemovedReason";
// Values of kThreatRemovalReasonKey: removed at a client's request (or the oldest dropped from a
// full list), and every removal the scan server makes on its own.
inline constexpr std::string_view kThreatRemovalReasonRemovedFromQuarantineList =
    "RemovedFromQuarantineList";
inline constexpr std::string_view kThreatRemovalReasonNoLongerExists = "NoLongerExists";
inline constexpr std::string_view kScanMessageCleanupFailedKey = "CleanupFailed";
// Relays of the quarantine socket, which carry no message type.
inline constexpr std::string_view kDeviceControlEventKey = "DeviceControlEventKey";
inline constexpr std::string_view kWebFilterBlockEventsKey = "WebFilterBlockEventsKey";

// Message types of the scan socket.
inline constexpr std::string_view kScanMessageConnect = "ScanConnect";
inline constexpr std::string_view kScanMessageStart = "ScanStart";
inline constexpr std::string_view kScanMessageCancel = "ScanCancel";
inline constexpr std::string_view kScanMessageDelete = "ScanDelete";
// Never delivered: the receiving end closes the connection.
inline constexpr std::string_view kScanMessageRemoved = "ScanRemoved";
inline constexpr std::string_view kScanMessageIdle = "ScanIdle";
inline constexpr std::string_view kScanMessageProgress = "ScanProgress";
inline constexpr std::string_view kScanMessageLogCreated = "LogCreated";
inline constexpr std::string_view kScanMessageStopped = "ScanStopped";
inline constexpr std::string_view kScanMessageThreatList = "ThreatList";
// The message type of error replies is kScanErrorKey.

// Message types of the worker socket pair (besides start, cancel, progress, log and stop).
inline constexpr std::string_view kScanWorkerQuitMessage = "Quit";
inline constexpr std::string_view kScanMessageRequestCleanup = "CleanupThreats";
inline constexpr std::string_view kScanMessageCleanupFinished = "CleanupFinished";
inline constexpr std::string_view kScanMessageCheckFileAccess = "FileAccessCheck";
inline constexpr std::string_view kScanMessageScanFiles = "FileScanRequest";

// Message types of the quarantine socket (besides cleanup and threat list).
inline constexpr std::string_view kScanMessageRequestThreats = "GetThreatList";
inline constexpr std::string_view kScanMessageRequestRemoval = "RemoveThreats";
inline constexpr std::string_view kScanMessageRequestRescan = "com.tavrel.kvq.qm.rescan";
inline constexpr std::string_view kScanMessageThreatRemoved = "ThreatRemovedNotification";

// The scanning and cleanup rights a form may hold.
inline constexpr std::string_view kScanningPassiveAuthorizationRight =
    "com.tavrel.scanning.passive";
inline constexpr std::string_view kScanningDestructiveAuthorizationRight =
    "com.tavrel.scanning.destructive";
inline constexpr std::string_view kCleanupAuthorizationRight = "com.tavrel.cleanup";
inline constexpr std::string_view kPreferencesAuthorizationRight = "com.tavrel.preferences";
// The rights to stop and to delete a system scan, which the desktop application asks for its
// user before it sends the cancel or delete with a form. Administrators hold them.
inline constexpr std::string_view kKVQAuthorizationStopSystemScan = "com.tavrel.zrc.StopScan";
inline constexpr std::string_view kKVQAuthorizationDeleteSystemScan = "com.tavrel.zrc.DeleteScan";

} // namespace tavrel::scanclient
