// The update daemon's wire format, shared by the daemon and every client of its two sockets
// ("/var/run/com.tavrel.dzr.ipcs", root only, and "/var/run/com.tavrel.dzr.ipc"): the 2084-byte
// message (a command or result word and a status record), the 2080-byte status record, the
// numbers of states, triggers, server kinds and commands, and the difference test by which a
// long poll decides whether the client's record is out of date.
//
// The record's `time` travels unsigned, so it stays meaningful until 2106; clients that read it
// as signed see the same value until 2038.
//
// Not for: talking to the daemon (update_client.h), or what the daemon does with the commands.
// Threads: plain data and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::autoupdate {

inline constexpr std::size_t kGWMessageSize = 2084;
inline constexpr std::size_t kGWStatusRecordSize = 2080;
inline constexpr std::size_t kGWTextSize = 1024;

// Commands, the first word of a request.
inline constexpr std::uint32_t kGWUpdateNow = 0;
inline constexpr std::uint32_t kGWCancelUpdate = 1;
inline constexpr std::uint32_t kGWReloadConfiguration = 2;
inline constexpr std::uint32_t kGWGetStatus = 4;
inline constexpr std::uint32_t kGWSubscribe = 5;

// Results, the first word of a reply.
inline constexpr std::uint32_t kGWAccepted = 0;
inline constexpr std::uint32_t kGWRefused = 1;

// Update states (`state`).
enum GWState : std::int32_t {
    kGWStateUpToDate = 0,
    kGWStateUpdated = 1,
    kGWStateDownloading = 2,
    kGWStateCopying = 3,
    kGWStateChecking = 4,
    kGWStateInstalling = 5,
    kGWStateDownloadError = 6,
    kGWStateCopyError = 7,
    kGWStateUpdateError = 8,
    kGWStateCheckError = 9,
    kGWStateMountError = 10,
    kGWStateCancelling = 11,
    kGWStateCancelled = 12,
    kGWStateStopped = 13,
    kGWStateUnknown = 14,
    kGWStateNotConfigured = 15,
    kGWStateWnpxDownloading = 16,
};

// The states that end a run, as bits over states 0 to 13.
inline constexpr std::uint32_t kGWFinishedStateMask = 0x37C3;

constexpr bool gw_state_finished(std::int32_t state) {
    return state >= 0 && state <= 13 && ((kGWFinishedStateMask >> state) & 1u) != 0;
}
// States whose information is a transfer's progress.
constexpr bool gw_state_transfers(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying ||
           state == kGWStateWnpxDownloading;
}
// States whose information is one word.
constexpr bool gw_state_has_word(std::int32_t state) {
    return state >= kGWStateInstalling && state <= kGWStateMountError;
}

// Update triggers (`trigger`).
enum GWTrigger : std::int32_t {
    kGWTriggerWorld = 0,    // kGWUpdateNow on the world socket
    kGWTriggerInterval = 1, // the interval timer
    kGWTriggerSystem = 2,   // start-up or network timer, the privileged socket, a resumed install
};

// Update server kinds (`server.type`).
enum GWServerType : std::int32_t {
    kGWServerPrimaryHttp = 0,
    kGWServerPrimaryShare = 1,
    kGWServerPrimaryVendor = 2,
    kGWServerSecondaryHttp = 3,
    kGWServerSecondaryShare = 4,
    kGWServerSecondaryVendor = 5,
};

struct GWServer {
    char url[kGWTextSize]; // UTF-8, NUL-terminated, percent-decoded; empty for vendor servers
    std::int32_t type;
};

struct GWTransfer {
    char path[kGWTextSize];
    std::int32_t total;
    std::int32_t current;
    std::int32_t files;
    std::int32_t file;
};

union GWInformation {
    GWTransfer download; // states 2 and 16
    GWTransfer copy;     // state 3
    std::int32_t word;   // states 5 to 10: update, downloadError, ..., mountError
};

struct GWStatusRecord {
    std::int32_t state;
    GWServer server;
    std::int32_t trigger;
    std::uint32_t time; // Unix seconds
    GWInformation information;
};

struct GWMessage {
    std::uint32_t word; // command in a request, result in a reply
    GWStatusRecord status;
};

static_assert(sizeof(GWServer) == 1028);
static_assert(sizeof(GWInformation) == 1040);
static_assert(sizeof(GWStatusRecord) == kGWStatusRecordSize);
static_assert(sizeof(GWMessage) == kGWMessageSize);
static_assert(offsetof(GWStatusRecord, server) == 4);
static_assert(offsetof(GWStatusRecord, server) + offsetof(GWServer, type) == 1028);
static_assert(offsetof(GWStatusRecord, trigger) == 1032);
static_assert(offsetof(GWStatusRecord, time) == 1036);
static_assert(offsetof(GWStatusRecord, information) == 1040);
static_assert(offsetof(GWStatusRecord, information) + offsetof(GWTransfer, total) == 2064);
static_assert(offsetof(GWStatusRecord, information) + offsetof(GWTransfer, file) == 2076);
static_assert(offsetof(GWMessage, status) == 4);

// True when `a` differs from `b` in what a client shows: state, server kind and URL, trigger,
// and by state the transfer's progress (2, 3, 16) or the information word (5 to 10). `time`
// never counts, so a new time stamp alone wakes nobody.
bool gw_record_differs(const GWStatusRecord& a, const GWStatusRecord& b);

// The length of the longest prefix of `text` that ends at a whole UTF-8 character and holds at
// most `limit` bytes.
std::size_t gw_utf8_prefix(std::string_view text, std::size_t limit);

// Copies `text` into a NUL-terminated field, cut at a whole UTF-8 character.
void gw_copy_text(char (&field)[kGWTextSize], std::string_view text);

// A zeroed message carrying `word`.
GWMessage gw_message(std::uint32_t word);

} // namespace tavrel::autoupdate
