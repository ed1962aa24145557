// The notification record's decoder over any bytes a local user can send to the notification
// sockets: the input as it is (almost always the wrong size), and the input laid over a zeroed
// 2848-byte record, so that short inputs reach every record type. A decoded record's texts are
// read through the accessors of its type, byte by byte, so that a view reaching past the record
// is caught; the texts must lie inside their arrays and the threat path split must add up.
#include "clients/scanserver/notification_record.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace notification = tavrel::notification;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

unsigned touch(std::string_view text, std::size_t limit) {
    require(text.size() <= limit);
    unsigned sum = 0;
    for (const char byte : text) {
        sum += static_cast<unsigned char>(byte);
    }
    return sum;
}

void readTexts(const notification::DecodedRecord& decoded) {
    volatile unsigned sink = 0;
    switch (decoded.type()) {
    case notification::RecordType::OnAccessThreat:
        sink = sink + touch(decoded.threatName(), notification::kNameSize - 1);
        sink = sink + touch(decoded.threatLongName(), notification::kLongNameSize - 1);
        sink = sink + touch(decoded.threatFilePath(), notification::kPathSize - 1);
        sink = sink + touch(decoded.threatLocation(), notification::kPathSize - 1);
        require(decoded.threatFilePath().size() + decoded.threatLocation().size() <=
                notification::kPathSize - 1);
        break;
    case notification::RecordType::ScanError:
    case notification::RecordType::FatalError:
        sink = sink + touch(decoded.errorPath(), notification::kPathSize - 1);
        break;
    case notification::RecordType::LogText:
        sink = sink + touch(decoded.logSourceId(), notification::kSourceIdSize - 1);
        sink = sink + touch(decoded.logText(), notification::kLogTextSize);
        break;
    case notification::RecordType::ScanCompleted:
    case notification::RecordType::ScanDeleted:
    case notification::RecordType::ScanAborted:
        sink = sink + touch(decoded.scanName(), notification::kScanNameSize - 1);
        sink = sink + touch(decoded.scanDate(), notification::kScanDateSize - 1);
        break;
    default:
        break;
    }
}

void decode(std::span<const std::uint8_t> bytes) {
    const notification::DecodeResult result = notification::decodeRecord(bytes);
    if (result) {
        require(bytes.size() == notification::kRecordSize);
        readTexts(*result.record);
    } else {
        require(!notification::describe(result.error).empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode(std::span<const std::uint8_t>(data, size));
    std::array<std::uint8_t, notification::kRecordSize> record{};
    std::copy_n(data, std::min(size, record.size()), record.begin());
    decode(record);
    return 0;
}
