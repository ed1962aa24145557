// ZTKScanRequest: one request to the engine scanning service, and the two ways it travels. A
// requester hands the service its request either by reference, and the service reads each
// property back over the connection (the getters of ZTKScanRequestProtocol) into a local copy;
// or whole, as the property list of its values (propertyList), which costs no call back. A file
// request travels by reference: its `proxy` is an object the service calls while it scans.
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
#include <vector>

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
    // The getters fromRemote asks, in its order, for a reader that sends them itself (without
    // waiting, say); and the request made of their answers in that order, checked as fromRemote
    // checks them.
    static const std::vector<std::string>& propertyGetters();
    static std::shared_ptr<ZTKScanRequest> fromAnswers(std::vector<ipc::Argument> answers);

    // The request sent whole: a dictionary of every property but `proxy`, each under its
    // getter's name; scanOptions left out when there are none.
    pl::Dictionary propertyList() const;
    // The same, with networkBuffer moved into it rather than copied (the request's is left
    // empty): a buffer is sent once, and may be large.
    pl::Dictionary takePropertyList();
    // A request sent whole, checked as fromRemote checks the answers of the getters (a missing
    // key reads as nil); a value that is not such a dictionary is an NSInvalidArgumentException.
    // Its proxy is nil.
    static std::shared_ptr<ZTKScanRequest> fromPropertyList(pl::Value properties);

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
    // Kept by the service, never sent: the answer of a requester that waits in scanForResults:.
    std::shared_ptr<ipc::DeferredReply> resultReply;

  private:
    pl::Dictionary propertyListWithBuffer(pl::Data buffer) const;
};

} // namespace tavrel::scand
