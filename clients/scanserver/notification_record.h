// The notification record: the one fixed 2848-byte message of the scan server's notification
// sockets ("/var/run/com.tavrel.kvq.ipc" for any user, "/var/run/com.tavrel.kvq.ipcs" for root).
// A writer opens a stream connection, sends one record and closes (notification_sender.h).
//
// This header fixes the byte layout (native little-endian, no padding, checked below field by
// field), the record types and source numbers, the builders of the records our programs write
// (types 1, 2, 3 and 6), the tables that name sources and map engine results to categories, and
// the decoder every reader uses on bytes from a peer.
//
// Not for: delivery (notification_sender.h), what the scan server does with a record.
// Threads: plain values and pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::notification {

inline constexpr std::size_t kRecordSize = 2848;

enum class RecordType : std::int32_t {
    Reload = 0,
    OnAccessThreat = 1,
    ScanError = 2,
    FatalError = 3,
    Subscribe = 4,
    Unnamed = 5,
    LogText = 6,
    PurgeLog = 7,
    ScanCompleted = 8,
    ScanDeleted = 9,
    ScanAborted = 10,
    SettingsChanged = 11,
};
inline constexpr std::int32_t kHighestRecordType = 11;

// Who sent a record and in which role.
enum class Source : std::int32_t {
    ScanServer = 0,
    OnAccess = 1,
    Update = 2,
    ScanServerOnDemandThreatText = 3,
    ScanServerOnAccessThreatText = 4,
};

// Sizes of the text arrays; a writer keeps at most size - 1 bytes and a terminating NUL, except
// the log text, which may fill its array.
inline constexpr std::size_t kNameSize = 256;
inline constexpr std::size_t kLongNameSize = 512;
inline constexpr std::size_t kPathSize = 2048;
inline constexpr std::size_t kSourceIdSize = 128;
inline constexpr std::size_t kLogTextSize = 2048;
inline constexpr std::size_t kScanNameSize = 2048;
inline constexpr std::size_t kScanDateSize = 32;

// Flags of a type-1 record (and of the on-access threat descriptor).
inline constexpr std::uint32_t kFlagDisinfectable = 1u << 0;
inline constexpr std::uint32_t kFlagRebootRequired = 1u << 1;
inline constexpr std::uint32_t kFlagFullScanRequired = 1u << 2;
inline constexpr std::uint32_t kFlagMultiComponent = 1u << 3;

// threatType of a type-1 record.
inline constexpr std::int32_t kThreatTypeOther = 0;
inline constexpr std::int32_t kThreatTypeVirus = 1;                 // engine virus type 2
inline constexpr std::int32_t kThreatTypeControlledApplication = 7; // engine virus type 7

struct ThreatBody { // type 1
    std::int32_t action;
    std::int32_t threatType;
    char name[kNameSize];
    char longName[kLongNameSize];
    std::int32_t subtype;
    char path[kPathSize]; // the file's path, directly followed by the location inside it
    std::uint32_t flags;
    std::int32_t pathLen; // bytes of path that are the file's path
};

struct ErrorBody { // types 2 and 3
    std::int32_t code;
    char path[kPathSize];
};

struct LogBody { // type 6
    std::int32_t level;
    char sourceId[kSourceIdSize];
    char text[kLogTextSize]; // may fill the array; the zero bytes after it end it then
};

struct ScanEventBody { // types 8, 9 and 10
    char name[kScanNameSize];
    char date[kScanDateSize]; // type 8: "yyyy-MM-dd HH:mm:ss ZZZZ"
};

struct NotificationRecord {
    std::int32_t type;
    union {
        ThreatBody threat;
        ErrorBody error;
        LogBody log;
        ScanEventBody scanEvent;
        unsigned char bytes[2836];
    } body;
    std::int32_t time;   // seconds since 1970 UTC
    std::int32_t source; // a Source number

    // A record of 2848 zero bytes: every writer starts from one.
    static NotificationRecord zeroed();

    std::span<const std::uint8_t, kRecordSize> asBytes() const;
};

static_assert(sizeof(NotificationRecord) == kRecordSize);
static_assert(offsetof(NotificationRecord, type) == 0);
static_assert(offsetof(NotificationRecord, body) == 4);
static_assert(offsetof(NotificationRecord, time) == 2840);
static_assert(offsetof(NotificationRecord, source) == 2844);
static_assert(offsetof(NotificationRecord, body.threat.action) == 4);
static_assert(offsetof(NotificationRecord, body.threat.threatType) == 8);
static_assert(offsetof(NotificationRecord, body.threat.name) == 12);
static_assert(offsetof(NotificationRecord, body.threat.longName) == 268);
static_assert(offsetof(NotificationRecord, body.threat.subtype) == 780);
static_assert(offsetof(NotificationRecord, body.threat.path) == 784);
static_assert(offsetof(NotificationRecord, body.threat.flags) == 2832);
static_assert(offsetof(NotificationRecord, body.threat.pathLen) == 2836);
static_assert(offsetof(NotificationRecord, body.error.code) == 4);
static_assert(offsetof(NotificationRecord, body.error.path) == 8);
static_assert(offsetof(NotificationRecord, body.log.level) == 4);
static_assert(offsetof(NotificationRecord, body.log.sourceId) == 8);
static_assert(offsetof(NotificationRecord, body.log.text) == 136);
static_assert(offsetof(NotificationRecord, body.scanEvent.name) == 4);
static_assert(offsetof(NotificationRecord, body.scanEvent.date) == 2052);

// The current time as a record carries it.
std::int32_t recordTimeNow();

// ---- Tables ----

// The log source id of a source number: "com.tavrel.anti-virus" (0), "com.tavrel.vigimon" (1),
// "com.tavrel.autoupdate" (2), "com.tavrel.unknown" (any other).
std::string_view logSourceIdForSource(std::int32_t source);

// Category (type-2 code) of an engine result, as the on-access service maps it, and the reason
// text that goes with it.
struct ScanErrorReason {
    std::int32_t category;
    std::string_view reason; // English; also the key of the localized text
    bool listed;             // false for the "any other result" row
};
ScanErrorReason scanErrorReasonForEngineResult(std::uint32_t engineResult);

// The scan server's maps of the scan kit's numbers to record categories: engine errors (a
// number not in the map gives 7) and fatal errors (not in the map: 2). `count` is the kit's
// number of defined values; the search never goes beyond the table either.
std::int32_t errorTypeForEngineError(std::int32_t engineError, std::size_t count);
std::int32_t fatalTypeForFatalError(std::int32_t fatalError, std::size_t count);

// ---- Builders. Every builder starts from a zeroed record; texts are cut to their array. ----

struct ThreatReport {
    std::string_view path;     // the infected file
    std::string_view location; // where the threat sits inside it
    std::string_view name;
    std::string_view longName; // controlled applications only
    std::int32_t action = 0;
    std::int32_t threatType = kThreatTypeOther;
    std::int32_t subtype = 0;
    std::uint32_t flags = 0;
};

// Type 1. path and location share the 2047 bytes of the path field, path first; pathLen is
// the part of the path that fitted. longName and subtype are kept for threatType 7 only.
NotificationRecord makeThreatRecord(const ThreatReport& report, Source source, std::int32_t time);
// Type 2, path cut to 2047 bytes.
NotificationRecord makeScanErrorRecord(std::int32_t category, std::string_view path, Source source,
                                       std::int32_t time);
// Type 3.
NotificationRecord makeFatalRecord(std::int32_t code, Source source, std::int32_t time);
// Type 6 with level 5, the log source id of the source and an empty text (setLogText fills it).
NotificationRecord makeLogRecord(std::int32_t source, std::int32_t time);
// Clears the log text and copies at most 2048 bytes of text into it.
void setLogText(NotificationRecord& record, std::string_view text);

// Copies text into a fixed array, cut to size - 1 bytes, NUL-terminated; the rest is zeroed.
void copyText(char* field, std::size_t size, std::string_view text);

// ---- Decoder ----

enum class DecodeError {
    WrongSize,     // not exactly 2848 bytes
    UnknownType,   // type outside 0 to 11
    BadPathLength, // type 1: pathLen below 0 or beyond the terminated path
};
std::string_view describe(DecodeError error);

// A record read from a peer, its texts terminated inside their arrays.
struct DecodedRecord {
    NotificationRecord record;
    RecordType type() const { return static_cast<RecordType>(record.type); }
    // Texts as the reader sees them: at most to the end of their arrays.
    std::string_view threatName() const;
    std::string_view threatLongName() const;
    std::string_view threatFilePath() const; // the first pathLen bytes of path
    std::string_view threatLocation() const; // the rest of path
    std::string_view errorPath() const;
    std::string_view logSourceId() const;
    std::string_view logText() const; // up to 2048 bytes
    std::string_view scanName() const;
    std::string_view scanDate() const;
};

struct DecodeResult {
    std::optional<DecodedRecord> record;
    DecodeError error = DecodeError::WrongSize;
    explicit operator bool() const { return record.has_value(); }
};

// Checks the size and the type, then terminates the texts of the record's type (the last
// byte of each array becomes NUL; a full log text stays full, its end is the array's) and, for
// type 1, checks pathLen against the terminated path.
DecodeResult decodeRecord(std::span<const std::uint8_t> bytes);

} // namespace tavrel::notification
