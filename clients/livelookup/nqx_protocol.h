// What a client of the lookup daemon needs: the service name "TavrelNqxRequest" and its protocol
// ZTKNQXProtocol, the query types, the keys of the lookup result dictionary, its result strings
// and the daemon's notifications.
//
// For: the daemon and its clients (the web protection service, nqx-lookup).
// Not for: running lookups (ztk_nqx_daemon.h).
// Threads: constants and a registered protocol; any thread.
#pragma once

#include "platform/ipc/protocol.h"

#include <cstddef>
#include <cstdint>

namespace tavrel {

inline constexpr const char* kZTKNQXServiceName = "TavrelNqxRequest";
inline constexpr const char* kZTKNQXProtocolName = "ZTKNQXProtocol";
inline constexpr const char* kStartNqxQueryJobSelector = "startNqxQueryJobOfType:forAddress:";
inline constexpr const char* kGetNqxQueryJobResultsSelector = "getNqxQueryJobResults:";
// The same lookups in one round trip each, for the suite's own clients: the reply is the lookup
// result dictionary itself, sent as soon as the lookup ends (at once for an answer the daemon
// holds), with no job id, table entry or ".response" notification; nil when no job was started
// (the same refusals as startNqxQueryJobOfType:forAddress:).
inline constexpr const char* kRunNqxQueryJobSelector = "runNqxQueryJobOfType:forAddress:";
// Many lookups in one call: an array of [type, address] pairs (at most kMaxNqxBatch) answered,
// once all have ended, by an array of as many result dictionaries in the same order; an empty
// dictionary for a pair that started no job (refused, or no room for it now: ask again later).
// Nil for anything but such an array.
inline constexpr const char* kRunNqxQueryJobsSelector = "runNqxQueryJobs:";
inline constexpr std::size_t kMaxNqxBatch = 40;

const ipc::Protocol& ZTKNQXProtocol();

// Query types of a job request.
inline constexpr std::int32_t kNqxQueryTypeUrl = 1;
inline constexpr std::int32_t kNqxQueryTypeIp = 2;

// Keys of the lookup result dictionary; all values are strings but NQXQueryType's.
inline constexpr const char* kNqxReturnCode = "NqxReturnCode";
inline constexpr const char* kNqxResultString = "NqxResultString";
inline constexpr const char* kNqxRiskLevel = "NqxRiskLevel";
inline constexpr const char* kNqxCategory = "NqxCategory";
inline constexpr const char* kNqxRuleUriId = "NqxRuleUriId";
inline constexpr const char* kNqxThreatName = "NqxThreatName";
inline constexpr const char* kNqxExtraData = "NqxExtraData";
inline constexpr const char* kNqxMessage = "NqxMessage";
inline constexpr const char* kNQXQueryType = "NQXQueryType";

inline constexpr const char* kNqxLookupSucceeded = "nqxLookupSucceeded";
inline constexpr const char* kNqxLookupTimeout = "nqxLookupTimeout";
inline constexpr const char* kNqxInvalidUri = "nqxInvalidUri";
inline constexpr const char* kNqxLookupFailed = "nqxLookupFailed";

// Distributed notifications, all about kNqxNotificationObject.
inline constexpr const char* kNqxNotificationObject = "com.Tavrel.tervola.tavrelnqxd";
inline constexpr const char* kNqxStartedNotification = "com.Tavrel.tervola.tavrelnqxd.started";
inline constexpr const char* kNqxResponseNotification = "com.Tavrel.tervola.tavrelnqxd.response";
inline constexpr const char* kNqxStoppedNotification = "com.Tavrel.tervola.tavrelnqxd.stopped";
// User info key of the response notification: the job id.
inline constexpr const char* kNqxJobId = "NqxJobId";

} // namespace tavrel
