/*
 * Builds, maps and decodes the fixed-size notification record. A builder starts from an all-zero
 * record, fills the common fields and the body of its type, and cuts texts to their arrays;
 * asBytes then exposes the result for sending. On the reading side, decodeRecord copies the bytes,
 * checks size and type, terminates texts according to the type and, for threats, checks the path
 * length. The text accessors of a decoded record build on those checks and return views into it,
 * so the record must outlive them. Nothing here keeps state between calls.
 */
#include "clients/scanserver/notification_record.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tavrel::notification {
namespace {

struct ReasonRow {
    std::uint32_t engineResult;
    std::int32_t category;
    std::string_view reason;
};

// Category 7 has no row because it is the answer for unlisted results. Category 6 carries the same
// text, so only the category and the listed flag tell the two apart.
constexpr ReasonRow kReasonRows[] = {
    {0x8004021Au, 0, "The file is corrupt"},
    {0x80040212u, 1, "The file is encrypted"},
    {0x80040211u, 2, "The file is compressed"},
    {0x80040210u, 3, "Unable to access file"},
    {0x80030070u, 4, "Out of disk space"},
    {0x80040225u, 5, "The file is part of a multi-volume archive"},
    {0x8007000Eu, 6, "An unexpected error occurred"},
    {0x80040231u, 8, "Appears to be a 'zip bomb'"},
    {0x8004020Fu, 9, "Format not supported"},
};
constexpr std::int32_t kUnlistedErrorCategory = 7;
constexpr std::string_view kUnlistedErrorReason = "An unexpected error occurred";

struct NumberPair {
    std::int32_t from;
    std::int32_t to;
};

// Errors 0 to 6 keep their number, while 7, 8 and 9 become 8, 9 and 7, since category 7 is the
// catch-all here too.
constexpr NumberPair kErrorMap[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4},
                                    {5, 5}, {6, 6}, {7, 8}, {8, 9}, {9, 7}};
constexpr NumberPair kFatalMap[] = {{0, 0}, {1, 1}, {2, 2}};

template <std::size_t N>
std::int32_t mapNumber(const NumberPair (&table)[N], std::int32_t number, std::size_t count,
                       std::int32_t otherwise) {
    // The caller's count can shorten the search but not take it past the table. With a count of 8,
    // engine error 8 is not looked up and gives the fallback 7; with 10 it gives 9.
    const std::size_t searched = std::min(count, N);
    for (std::size_t i = 0; i < searched; ++i) {
        if (table[i].from == number) {
            return table[i].to;
        }
    }
    return otherwise;
}

// Stops at the first NUL or at the end of the array, so a field without a NUL, such as a full log
// text, is still read within its bounds.
std::string_view terminatedText(const char* field, std::size_t size) {
    return {field, ::strnlen(field, size)};
}

} // namespace

NotificationRecord NotificationRecord::zeroed() {
    NotificationRecord record;
    // Clears the whole union, not just one body, so bytes that the record's type does not use go
    // out as zeros instead of leftover memory.
    std::memset(&record, 0, sizeof record);
    return record;
}

// This is a view of the record, not a copy: the record must stay alive and unchanged while the
// bytes are in use.
std::span<const std::uint8_t, kRecordSize> NotificationRecord::asBytes() const {
    return std::span<const std::uint8_t, kRecordSize>(reinterpret_cast<const std::uint8_t*>(this),
                                                      kRecordSize);
}

std::int32_t recordTimeNow() {
    // The field is 32 bits wide; the cast keeps its low bits past 2038, as every writer does.
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

std::string_view logSourceIdForSource(std::int32_t source) {
    switch (source) {
    case 0:
        return "com.tavrel.anti-virus";
    case 1:
        return "com.tavrel.vigimon";
    case 2:
        return "com.tavrel.autoupdate";
    default:
        return "com.tavrel.unknown";
    }
}

ScanErrorReason scanErrorReasonForEngineResult(std::uint32_t engineResult) {
    for (const ReasonRow& row : kReasonRows) {
        if (row.engineResult == engineResult) {
            return {row.category, row.reason, true};
        }
    }
    return {kUnlistedErrorCategory, kUnlistedErrorReason, false};
}

std::int32_t errorTypeForEngineError(std::int32_t engineError, std::size_t count) {
    return mapNumber(kErrorMap, engineError, count, 7);
}

std::int32_t fatalTypeForFatalError(std::int32_t fatalError, std::size_t count) {
    return mapNumber(kFatalMap, fatalError, count, 2);
}

void copyText(char* field, std::size_t size, std::string_view text) {
    if (size == 0) {
        return;
    }
    // One byte is held back for the NUL: 300 bytes into a 256-byte field keep 255, and the memset
    // below writes the last one.
    const std::size_t kept = std::min(text.size(), size - 1);
    if (kept != 0) { // an empty view may have no data pointer
        std::memcpy(field, text.data(), kept);
    }
    std::memset(field + kept, 0, size - kept);
}

NotificationRecord makeThreatRecord(const ThreatReport& report, Source source, std::int32_t time) {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = static_cast<std::int32_t>(RecordType::OnAccessThreat);
    record.time = time;
    record.source = static_cast<std::int32_t>(source);
    ThreatBody& threat = record.body.threat;
    threat.action = report.action;
    threat.threatType = report.threatType;
    copyText(threat.name, sizeof threat.name, report.name);
    if (report.threatType == kThreatTypeControlledApplication) {
        copyText(threat.longName, sizeof threat.longName, report.longName);
        threat.subtype = report.subtype;
    }
    // The path takes its room first. A path of 2000 bytes leaves 47 for the location, and one of
    // 2047 or more leaves none. The last byte stays zero from zeroed(), which terminates the
    // field.
    constexpr std::size_t kCapacity = kPathSize - 1;
    const std::size_t pathBytes = std::min(report.path.size(), kCapacity);
    const std::size_t locationBytes = std::min(report.location.size(), kCapacity - pathBytes);
    // An empty view may have no data pointer, which memcpy must not see.
    if (pathBytes != 0) {
        std::memcpy(threat.path, report.path.data(), pathBytes);
    }
    if (locationBytes != 0) {
        std::memcpy(threat.path + pathBytes, report.location.data(), locationBytes);
    }
    // Nothing separates path and location in the field, so this length is the only mark of where
    // the location begins. It counts the bytes kept, not the length of the original path.
    threat.pathLen = static_cast<std::int32_t>(pathBytes);
    threat.flags = report.flags;
    return record;
}

NotificationRecord makeScanErrorRecord(std::int32_t category, std::string_view path, Source source,
                                       std::int32_t time) {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = static_cast<std::int32_t>(RecordType::ScanError);
    record.time = time;
    record.source = static_cast<std::int32_t>(source);
    record.body.error.code = category;
    copyText(record.body.error.path, sizeof record.body.error.path, path);
    return record;
}

NotificationRecord makeFatalRecord(std::int32_t code, Source source, std::int32_t time) {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = static_cast<std::int32_t>(RecordType::FatalError);
    record.time = time;
    record.source = static_cast<std::int32_t>(source);
    record.body.error.code = code;
    return record;
}

NotificationRecord makeLogRecord(std::int32_t source, std::int32_t time) {
    NotificationRecord record = NotificationRecord::zeroed();
    record.type = static_cast<std::int32_t>(RecordType::LogText);
    record.time = time;
    record.source = source;
    // The system log's Notice level, whatever the text says; no reader looks at it.
    record.body.log.level = 5;
    copyText(record.body.log.sourceId, sizeof record.body.log.sourceId,
             logSourceIdForSource(source));
    return record;
}

void setLogText(NotificationRecord& record, std::string_view text) {
    char* field = record.body.log.text;
    const std::size_t kept = std::min(text.size(), kLogTextSize);
    // Clearing first removes the tail of a longer earlier text. A text of 2048 bytes or more
    // leaves no NUL in the array, and logText then stops at its end.
    std::memset(field, 0, kLogTextSize);
    std::memcpy(field, text.data(), kept);
}

std::string_view describe(DecodeError error) {
    switch (error) {
    case DecodeError::WrongSize:
        return "the record is not 2848 bytes long";
    case DecodeError::UnknownType:
        return "the record type is not 0 to 11";
    case DecodeError::BadPathLength:
        return "the record's pathLen lies outside its path";
    }
    return "unknown error";
}

DecodeResult decodeRecord(std::span<const std::uint8_t> bytes) {
    DecodeResult result;
    if (bytes.size() != kRecordSize) {
        result.error = DecodeError::WrongSize;
        return result;
    }
    // The copy gives the result its own aligned record, so the caller's buffer may be unaligned
    // and may go away afterwards.
    NotificationRecord record;
    std::memcpy(&record, bytes.data(), kRecordSize);
    // Read as unsigned, so negative types are refused with the large ones.
    if (static_cast<std::uint32_t>(record.type) > static_cast<std::uint32_t>(kHighestRecordType)) {
        result.error = DecodeError::UnknownType;
        return result;
    }
    switch (static_cast<RecordType>(record.type)) {
    case RecordType::OnAccessThreat: {
        ThreatBody& threat = record.body.threat;
        threat.name[kNameSize - 1] = '\0';
        threat.longName[kLongNameSize - 1] = '\0';
        threat.path[kPathSize - 1] = '\0';
        // The NUL forced above limits this to 2047. With the 9 bytes "/tmp/a.gz" stored, a pathLen
        // of 9 passes and means an empty location, while 10 is refused.
        const std::size_t terminatedPath = ::strnlen(threat.path, kPathSize);
        if (threat.pathLen < 0 || static_cast<std::size_t>(threat.pathLen) > terminatedPath) {
            result.error = DecodeError::BadPathLength;
            return result;
        }
        break;
    }
    case RecordType::ScanError:
    case RecordType::FatalError:
        record.body.error.path[kPathSize - 1] = '\0';
        break;
    case RecordType::LogText:
        // The log text is left as it came, since a full one has no room for a NUL.
        record.body.log.sourceId[kSourceIdSize - 1] = '\0';
        break;
    case RecordType::ScanCompleted:
    case RecordType::ScanDeleted:
    case RecordType::ScanAborted:
        record.body.scanEvent.name[kScanNameSize - 1] = '\0';
        record.body.scanEvent.date[kScanDateSize - 1] = '\0';
        break;
    default:
        break;
    }
    // Set only here, so a refused record leaves it empty. On success the error field keeps its
    // initial WrongSize, so test the result before reading the error.
    result.record = DecodedRecord{record};
    return result;
}

std::string_view DecodedRecord::threatName() const {
    return terminatedText(record.body.threat.name, kNameSize);
}
std::string_view DecodedRecord::threatLongName() const {
    return terminatedText(record.body.threat.longName, kLongNameSize);
}
// Uses pathLen as it stands, so call this only for type-1 records that passed decodeRecord; for
// other types the number was not checked.
std::string_view DecodedRecord::threatFilePath() const {
    return {record.body.threat.path, static_cast<std::size_t>(record.body.threat.pathLen)};
}
std::string_view DecodedRecord::threatLocation() const {
    const std::string_view whole = terminatedText(record.body.threat.path, kPathSize);
    // substr throws std::out_of_range when the start lies past the text; the pathLen check in
    // decodeRecord rules that out for type-1 records.
    return whole.substr(static_cast<std::size_t>(record.body.threat.pathLen));
}
std::string_view DecodedRecord::errorPath() const {
    return terminatedText(record.body.error.path, kPathSize);
}
std::string_view DecodedRecord::logSourceId() const {
    return terminatedText(record.body.log.sourceId, kSourceIdSize);
}
std::string_view DecodedRecord::logText() const {
    return terminatedText(record.body.log.text, kLogTextSize);
}
std::string_view DecodedRecord::scanName() const {
    return terminatedText(record.body.scanEvent.name, kScanNameSize);
}
std::string_view DecodedRecord::scanDate() const {
    return terminatedText(record.body.scanEvent.date, kScanDateSize);
}

} // namespace tavrel::notification
