// ZTKScanRequest: one request to the engine scanning service, and the way it travels. The
// requester hands the service its request by reference; the service reads each property back
// over the connection (the getters of ZTKScanRequestProtocol) into a local copy.
//
// For: requesters (the web protection service, file requesters, tests) and the service itself.
// Not for: the scan protocol of the pools or the stream exchange block (scan_protocol.h).
//
// Threads: a request is a value; share it between threads only as a copy. As a distant object it
// answers on whichever thread its connection dispatches.
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tavrel::scand {

// The getters a request answers when it is passed by reference.
const ipc::Protocol& ZTKScanRequestProtocol();

// Key of `scanOptions`: 1 scan inside archives, 0 do not.
inline constexpr const char* kScanOptionsArchive = "scanOptionsArchive";

// scanType of a stream scan (file pool); any other value asks for a buffer scan.
inline constexpr std::int32_t kScanTypeStream = 0;
inline constexpr std::int32_t kScanTypeBuffer = 1;

class ZTKScanRequest final : public ipc::DistantObject {
  public:
    ZTKScanRequest() = default;

    // copyWithZone: the same fileHandle, fileName, scanID, proxy and scanType; neither
    // networkBuffer nor scanOptions.
    std::shared_ptr<ZTKScanRequest> copy() const;

    // Reads every property of a request passed by reference, in the order fileHandle, fileName,
    // scanID, scanType, networkBuffer, scanOptions, proxy. A property of the wrong kind is an
    // NSInvalidArgumentException; failures of the connection raise as they come.
    static std::shared_ptr<ZTKScanRequest> fromRemote(ipc::DistantObject& remote);

    // The getters of ZTKScanRequestProtocol.
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

    std::string fileName;
    std::string scanID;
    // File pool: the requester's object that answers sendRequest:.
    std::shared_ptr<ipc::DistantObject> proxy;
    std::int32_t fileHandle = 0;
    pl::Data networkBuffer;
    std::int32_t scanType = kScanTypeStream;
    std::optional<pl::Dictionary> scanOptions;

    // Kept by the service, never sent: the kernel-verified uid of the connection the request
    // came in on, under which its result is stored.
    uid_t requesterUid = static_cast<uid_t>(-1);
};

} // namespace tavrel::scand
