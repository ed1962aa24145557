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
// The objects' slots are the shared engine binding's (enginehost/binding/host_objects.h); this
// file supplies the stream's access to the requester and the callbacks' answer.
//
// Not for: the scans and their results (scan_operation.h).
// Threads: both objects are used by their worker's thread only.
#pragma once

#include "enginehost/binding/host_objects.h"
#include "platform/ipc/distant_object.h"

#include <cstdint>
#include <memory>

namespace tavrel::scand {

struct CIOrvexStream2 : enginebinding::HostStream {
    // The requester's sendRequest: object, held for one request.
    std::shared_ptr<ipc::DistantObject> requester;
    std::uint32_t streamId = 0; // the request's fileHandle
};

using CIOrvexNotify = enginebinding::HostNotify;

// New objects with one reference, or nullptr (logged) when memory is exhausted.
CIOrvexStream2* new_CIOrvexStream();
CIOrvexNotify* new_CIOrvexNotify();

using enginebinding::asOrvexNotify;
using enginebinding::asOrvexStream;

} // namespace tavrel::scand
