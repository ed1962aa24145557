// The two host objects of this service's engine instances.
//
// CIOrvexStream2 reads the file of the request being scanned from its requester: every read,
// seek to the end and length is one `sendRequest:` call on the requester's object with the
// stream exchange block (clients/scand/scan_protocol.h) as data, answered with the block filled.
// Nothing is shared between the processes: a requester can only answer, and an answer is taken
// only when it is a whole block that delivers no more bytes than were asked.
// Writes and truncation do nothing: this service never changes what it scans.
//
// CIOrvexNotify answers the engine's callbacks: go on (this service never stops a scan).
//
// Not for: the scans and their results (scan_operation.h).
// Threads: both objects are used by their worker's thread only.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "platform/ipc/distant_object.h"

#include <cstdint>
#include <memory>

namespace tavrel::scand {

struct CIOrvexStream2 {
    const OrvexStreamSlots* slots;
    std::uint32_t referenceCount;
    OrvexGuid typeTag;
    std::uint64_t position;
    // The requester's sendRequest: object, held for one request.
    std::shared_ptr<ipc::DistantObject> requester;
    std::uint32_t streamId; // the request's fileHandle
};

struct CIOrvexNotify {
    const OrvexNotifySlots* slots;
    OrvexGuid typeTag;
    std::uint32_t referenceCount;
};

// New objects with one reference, or nullptr (logged) when memory is exhausted.
CIOrvexStream2* new_CIOrvexStream();
CIOrvexNotify* new_CIOrvexNotify();

inline OrvexStream* asOrvexStream(CIOrvexStream2* stream) {
    return reinterpret_cast<OrvexStream*>(stream);
}
inline OrvexNotify* asOrvexNotify(CIOrvexNotify* notify) {
    return reinterpret_cast<OrvexNotify*>(notify);
}

} // namespace tavrel::scand
