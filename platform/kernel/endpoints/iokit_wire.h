// The messages between a process and an IOKit service that a Linux host serves: the socket
// "<run dir>/com.tavrel/iokit/<class name>" (SOCK_SEQPACKET), one connection per user client.
// The host opens the user client for the connecting process (its uid and pid are the kernel's,
// SO_PEERCRED; uid 0 holds the "root" privilege) and answers with one 4-byte IOReturn status;
// then each request is one message answered by one reply. All integers in native byte order.
//
//     request: RequestHeader, scalarInputCount x u64, structureInputSize bytes
//              (a call may carry one descriptor, SCM_RIGHTS)
//     reply:   ReplyHeader, scalarOutputCount x u64, structureOutputSize bytes
//
// A setProperties request carries a binary property list as its structure; a property request
// the key's text, and its reply the value as a binary property list (empty when absent). A
// close request ends the user client as IOServiceClose does; a connection that ends without one
// ends it as a dead task's.
// Not for: the sockets themselves (endpoints.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::kernel::host {

enum class RequestKind : std::uint32_t { Call = 1, SetProperties = 2, Property = 3, Close = 4 };

struct RequestHeader {
    std::uint32_t kind = 0;
    std::uint32_t selector = 0;
    std::uint32_t scalarInputCount = 0;
    std::uint32_t structureInputSize = 0;
    std::uint32_t scalarOutputCapacity = 0;
    std::uint32_t structureOutputCapacity = 0;
};
static_assert(sizeof(RequestHeader) == 24);

struct ReplyHeader {
    std::int32_t result = 0;
    std::uint32_t scalarOutputCount = 0;
    std::uint32_t structureOutputSize = 0;
};
static_assert(sizeof(ReplyHeader) == 12);

// Bounds of one exchange, as the platform's own calls have them: 16 scalars, and structures
// far above anything the suite's selectors take or give.
inline constexpr std::uint32_t kMaxScalars = 16;
inline constexpr std::uint32_t kMaxStructureSize = 16 * 1024;
inline constexpr std::size_t kMaxRequestSize =
    sizeof(RequestHeader) + kMaxScalars * sizeof(std::uint64_t) + kMaxStructureSize;
inline constexpr std::size_t kMaxReplySize =
    sizeof(ReplyHeader) + kMaxScalars * sizeof(std::uint64_t) + kMaxStructureSize;

// The resolved socket path of the service `className`; "" when it is not a safe file name.
std::string serviceSocketPath(std::string_view className);

} // namespace tavrel::kernel::host
