// The two host objects the on-access engine instance calls during a scan.
//
// CIOrvexStream2 reads (and, when the engine disinfects, writes) the file the kernel extension
// asked about, by way of that extension: each call is kext file requests on the worker's
// kernel-control connection, each with one reply received whole (a read of several chunks sends
// a few requests before it takes their replies, in order and several in one receive, and may
// leave requests for the bytes that follow it to the next read; finishReads takes what is
// left). A reply is taken only when it answers the request it follows: the echoed code, a size
// that fits the request, a count no larger than the bytes asked and the bytes that came.
// Anything else is a stream failure, so a forged or confused peer can never make the stream
// copy more than it received.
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

#include <array>
#include <cstdint>
#include <optional>

namespace tavrel::onaccess {

inline constexpr std::uint32_t kStreamChunkSize = 8000;
// Read requests a call keeps asked for ahead of the answers it has taken. The extension's answers
// wait in the connection meanwhile and count against its send buffer (an answer that does not
// fit would end the check with the verdict so far). Each of 8 KB is charged about 16 KB: the host
// leaves room for 64, and twenty-four fit even a host held to the system's ceiling for the
// buffer (208 KiB, doubled by the kernel: twenty-five answers). A wider window saves few
// wake-ups more, as the threads on both ends take whole runs at each.
inline constexpr std::size_t kReadsInFlight = 24;

// Read requests sent and not yet answered, oldest first. A read call may leave some asked for
// past its end, for the bytes the engine will most likely ask for next: the extension reads them
// while the engine scans.
struct ReadsInFlight {
    std::array<std::uint32_t, kReadsInFlight> lengths{};
    std::size_t oldest = 0;
    std::size_t count = 0;
    std::uint64_t nextAnswered = 0; // the file offset the oldest one reads from
    std::uint64_t askedEnd = 0;     // the file offset the newest one reads up to
};

struct CIOrvexStream2 : enginebinding::HostStream {
    int socket = -1;              // the worker's kernel-control connection; -1 until set
    std::int32_t threatFound = 0; // non-zero once the current file produced a threat
    std::uint32_t capacity = 0;   // data bytes the reply buffer holds behind its header
    ReadsInFlight reads;
    std::optional<std::uint64_t> knownSize; // the file's size, once asked for this file
    // The worker waits for answers in the ordinary scheduling class, never the batch one: there
    // a woken thread that has just scanned a lot waits scheduler ticks behind busy neighbours.
    alignas(8) std::uint8_t buffer[kvq::KVQ_MESSAGE_AREA_SIZE];
};

using CIOrvexNotify = enginebinding::HostNotify;

// Takes the answers to reads asked for ahead that the engine did not come for and forgets the
// file's size: once the engine is done with the file, before anything else goes over the
// connection.
void finishReads(CIOrvexStream2& stream);

// New objects with one reference; the process stops when memory is exhausted.
CIOrvexStream2* new_CIOrvexStream();
CIOrvexNotify* new_CIOrvexNotify();

using enginebinding::asOrvexNotify;
using enginebinding::asOrvexStream;

} // namespace tavrel::onaccess
