// The two host objects the on-access engine instance calls during a scan.
//
// CIOrvexStream2 reads (and, when the engine disinfects, writes) the file the kernel extension
// asked about, by way of that extension: each call is kext file requests on the worker's
// kernel-control connection, each with one reply received whole (a read of several chunks sends
// a few requests before it takes their replies, in order). A reply is taken only when it answers
// the request it follows: the echoed code, a size that fits the request, a count no larger than
// the bytes asked and the bytes that came. Anything else is a stream failure, so a forged or
// confused peer can never make the stream copy more than it received.
//
// CIOrvexNotify answers the engine's callbacks: stop (and the worker's aborted flag set) once
// the pool has set the worker's stopping flag, else go on.
//
// Not for: the scan calls and their results (the worker's).
// Threads: both objects are used by their worker thread only.
#pragma once

#include "kext/onaccess/kvq_wire.h"
#include "outside/orvex/orvex_abi.h"

#include <cstdint>

namespace tavrel::onaccess {

inline constexpr std::uint32_t kStreamChunkSize = 8000;
// Read requests a call keeps asked for ahead of the answers it has taken. The extension's answers
// wait in the connection meanwhile and count against its send buffer (an answer that does not
// fit would end the check with the verdict so far): eight of 8 KB, each charged up to about 16
// KB, stay well inside the default 208 KiB; sixteen do not.
inline constexpr std::size_t kReadsInFlight = 8;

struct CIOrvexStream2 {
    const OrvexStreamSlots* slots;
    std::uint32_t referenceCount;
    OrvexGuid typeTag;
    int socket;               // the worker's kernel-control connection; -1 until the worker sets it
    std::int32_t threatFound; // non-zero once the current file produced a threat
    std::uint64_t position;
    std::uint32_t capacity; // data bytes the reply buffer holds behind its header
    alignas(8) std::uint8_t buffer[kvq::KVQ_MESSAGE_AREA_SIZE];
};

struct CIOrvexNotify {
    const OrvexNotifySlots* slots;
    OrvexGuid typeTag;
    std::uint32_t referenceCount;
};

// New objects with one reference; the process stops when memory is exhausted.
CIOrvexStream2* new_CIOrvexStream();
CIOrvexNotify* new_CIOrvexNotify();

inline OrvexStream* asOrvexStream(CIOrvexStream2* stream) {
    return reinterpret_cast<OrvexStream*>(stream);
}
inline OrvexNotify* asOrvexNotify(CIOrvexNotify* notify) {
    return reinterpret_cast<OrvexNotify*>(notify);
}

} // namespace tavrel::onaccess
