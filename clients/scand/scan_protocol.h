// What a requester of the engine scanning service needs besides its request: the names of the
// two pools, the scan protocol they answer, the result notification and dictionary, and the
// stream exchange block through which a file requester serves the bytes of a file.
//
// The stream exchange block travels by copy: a worker sends it as the data argument of
// `sendRequest:` and the requester answers it filled (nil for NO). It keeps its fixed layout of
// 8040 bytes in native byte order.
//
// For: requesters and the service. Not for: scanning (the service's workers).
// Threads: constants and pure functions; any thread.
#pragma once

#include "platform/ipc/protocol.h"
#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrel::scand {

// Pool services and their types.
inline constexpr const char* kOnDemandScanPoolName = "TavrelOnDemandScan";
inline constexpr const char* kWebScanPoolName = "TavrelWebScan";
inline constexpr std::int32_t kFilePoolType = 0;
inline constexpr std::int32_t kWebPoolType = 1;

// Selectors of ZTKScanProtocol.
inline constexpr const char* kScanSelector = "scan:";
inline constexpr const char* kUpdateDataSelector = "updateData";
inline constexpr const char* kSetGlobalOptionsSelector = "setGlobalOptions:forSetting:";
inline constexpr const char* kGetScanResultsSelector = "getScanResultsForId:";
// For a requester that waits for its result anyway: the request sent whole
// (ZTKScanRequest::propertyList), answered with its scan result dictionary once scanned, so that
// it needs no fetch. The result is neither kept for a fetch nor announced: the announcement
// tells a requester that a stored result is there to fetch, and this one is not stored.
inline constexpr const char* kScanForResultsSelector = "scanForResults:";
// The one setting setGlobalOptions:forSetting: acts on.
inline constexpr const char* kNimbrelSetting = "NimbrelSetting";

const ipc::Protocol& ZTKScanProtocol();

// Distributed notifications.
inline constexpr const char* kScanResultsNotification =
    "com.tavrel.scanserver.notification.ScanResults";
inline constexpr const char* kScanServerShutdownNotification = "ScanServerShutdown";

// Keys of the scan result dictionary (and "ScanId" of the result notification's user info).
inline constexpr const char* kScanIdKey = "ScanId";
inline constexpr const char* kScanResultKey = "ScanResult";
inline constexpr const char* kScanThreatKey = "ScanThreat";
inline constexpr const char* kScanThreatMultiKey = "ScanThreatMulti";
inline constexpr const char* kScanThreatFullscanKey = "ScanThreatFullscan";
inline constexpr const char* kScanThreatClassKey = "ScanThreatClass";

// ScanResult codes; any other value is the engine's own result code ("internal error").
inline constexpr std::int64_t kScanResultClean = 0;
inline constexpr std::int64_t kScanResultCorrupted = 1;
inline constexpr std::int64_t kScanResultEncrypted = 2;
inline constexpr std::int64_t kScanResultZipBomb = 3;
inline constexpr std::int64_t kScanResultThreat = 4;

// ---- The stream exchange block ----

// What a file requester answers: sendRequest:(block data) -> filled block data, or nil for NO.
inline constexpr const char* kSendRequestSelector = "sendRequest:";
const ipc::Protocol& ZTKStreamRequesterProtocol();

inline constexpr std::uint32_t kStreamRequestRead = 0;
inline constexpr std::uint32_t kStreamRequestFileLength = 2;
inline constexpr std::uint32_t kStreamBlockDataSize = 8000;

struct ZTKStreamBlock {
    std::uint32_t request;  // kStreamRequestRead or kStreamRequestFileLength
    std::uint32_t streamId; // the request's fileHandle
    std::uint32_t error;    // set non-zero by the requester when it cannot read
    std::uint32_t length;   // bytes asked; the requester replaces it with the bytes delivered
    std::uint64_t offset;   // file offset to read from
    std::uint64_t fileLength;
    std::uint8_t data[kStreamBlockDataSize];
    std::uint8_t reserved[8];
};
inline constexpr std::size_t kStreamBlockSize = 8040;
static_assert(sizeof(ZTKStreamBlock) == kStreamBlockSize);
static_assert(offsetof(ZTKStreamBlock, streamId) == 4);
static_assert(offsetof(ZTKStreamBlock, error) == 8);
static_assert(offsetof(ZTKStreamBlock, length) == 12);
static_assert(offsetof(ZTKStreamBlock, offset) == 16);
static_assert(offsetof(ZTKStreamBlock, fileLength) == 24);
static_assert(offsetof(ZTKStreamBlock, data) == 32);
static_assert(offsetof(ZTKStreamBlock, reserved) == 8032);

pl::Data encodeStreamBlock(const ZTKStreamBlock& block);
// nullopt unless the data is exactly kStreamBlockSize bytes.
std::optional<ZTKStreamBlock> decodeStreamBlock(const pl::Data& data);

} // namespace tavrel::scand
