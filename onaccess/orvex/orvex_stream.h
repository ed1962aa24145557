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
// The objects' slots are the shared engine binding's (enginehost/binding/host_objects.h); this
// file supplies the stream's access to the extension and the callbacks' answer.
//
// Threads: both objects are used by their worker thread only.
#pragma once

#include "enginehost/binding/host_objects.h"
#include "kext/onaccess/kvq_wire.h"

#include <cstdint>

namespace tavrel::onaccess {

inline constexpr std::uint32_t kStreamChunkSize = 8000;
// Read requests a call keeps asked for ahead of the answers it has taken. The extension's answers
// wait in the connection meanwhile and count against its send buffer (an answer that does not
// fit would end the check with the verdict so far). Each of 8 KB is charged about 16 KB: twelve
// fit even a peer with the default 208 KiB (thirteen answers), and the host leaves room for 64.
inline constexpr std::size_t kReadsInFlight = 12;

struct CIOrvexStream2 : enginebinding::HostStream {
    int socket = -1;              // the worker's kernel-control connection; -1 until set
    std::int32_t threatFound = 0; // non-zero once the current file produced a threat
    std::uint32_t capacity = 0;   // data bytes the reply buffer holds behind its header
    alignas(8) std::uint8_t buffer[kvq::KVQ_MESSAGE_AREA_SIZE];
};

using CIOrvexNotify = enginebinding::HostNotify;

// New objects with one reference; the process stops when memory is exhausted.
CIOrvexStream2* new_CIOrvexStream();
CIOrvexNotify* new_CIOrvexNotify();

using enginebinding::asOrvexNotify;
using enginebinding::asOrvexStream;

} // namespace tavrel::onaccess
