/*
 * Talks to a service's host over a sequenced-packet socket, where each request is one packet and
 * its reply another. openService() connects and waits for a status that the host sends first.
 * After that, method calls, property access and closing all go through exchange(), which checks
 * sizes, sends, waits and unpacks. When no well-formed reply comes back, exchange() drops the
 * descriptor, and later calls return kIOReturnNotOpen until openService() succeeds again.
 */
#include "platform/kernel/client/iokit_client.h"

#include "platform/kernel/endpoints/endpoints.h"
#include "platform/kernel/endpoints/iokit_wire.h"
#include "platform/plist/codec.h"
#include "platform/runloop/serving_thread.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace tavrel::kernel::client {
namespace {

using host::ReplyHeader;
using host::RequestHeader;
using host::RequestKind;

// A selector may wait on the extension's lock; a host that answers nothing this long is gone.
constexpr std::chrono::seconds kServiceAnswerWait{30};

// The limit belongs to the socket, so it covers the status read in openService() and the reply
// reads in exchange(). A recv() that runs out of time fails with EAGAIN; one restarted after EINTR
// waits the full time anew.
void setServiceReceiveTimeout(int fd, std::chrono::seconds wait) {
    timeval limit{static_cast<time_t>(wait.count()), 0};
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
}

std::string_view requestKindName(std::uint32_t kind) {
    switch (static_cast<RequestKind>(kind)) {
    case RequestKind::Call:
        return "external method";
    case RequestKind::SetProperties:
        return "setProperties";
    case RequestKind::Property:
        return "property";
    case RequestKind::Close:
        return "close";
    }
    return "request";
}

// Gathers header, scalars and structure into one sendmsg(), since each send on this socket is a
// packet of its own. Two scalars and a 5-byte structure make a packet of the header plus 16 plus 5
// bytes. The const_casts are needed because iovec has no const form; sendmsg() only reads the
// data.
bool sendRequest(int fd, const RequestHeader& header, const MethodCall& call) {
    iovec vectors[3] = {
        {const_cast<RequestHeader*>(&header), sizeof header},
        {const_cast<std::uint64_t*>(call.scalarInput.data()),
         call.scalarInput.size() * sizeof(std::uint64_t)},
        {const_cast<std::byte*>(call.structureInput.data()), call.structureInput.size()},
    };
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 3;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // SCM_RIGHTS gives the receiver a duplicate, so the caller still owns and must close its own
    // descriptor. Zero is a valid descriptor, hence >= 0.
    if (call.descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &call.descriptor, sizeof(int));
    }
    const std::size_t total = sizeof header + vectors[1].iov_len + vectors[2].iov_len;
    ssize_t sent = 0;
    do {
        // With MSG_NOSIGNAL a host that has hung up gives an EPIPE error here instead of a SIGPIPE
        // that could end the process.
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(total);
}

} // namespace

int openService(std::string_view className, ServiceConnection& connection, IOReturn* refusal) {
    checkBlockingCall("IOKit service open", className, kServiceAnswerWait);
    int error = 0;
    UniqueFd fd = host::connectSequencedPacket(host::serviceSocketPath(className), error);
    if (!fd) {
        return error;
    }
    // Must come before the first recv(), or the wait for the status would have no limit.
    setServiceReceiveTimeout(fd.get(), kServiceAnswerWait);
    IOReturn status = 0;
    ssize_t got = 0;
    do {
        got = ::recv(fd.get(), &status, sizeof status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof status)) {
        // A host that closes without a status is a service going away.
        return got < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : ENOENT;
    }
    if (status != kIOReturnSuccess) {
        if (refusal != nullptr) {
            *refusal = status;
        }
        return status == kIOReturnNotFound ? ENOENT : EACCES;
    }
    // The old connection is closed only once the new one is accepted, so a failed open leaves it
    // as it was.
    connection.close();
    connection.fd_ = std::move(fd);
    return 0;
}

MethodResult ServiceConnection::exchange(std::uint32_t kind, const MethodCall& call) {
    MethodResult result;
    if (!fd_) {
        result.result = kIOReturnNotOpen;
        return result;
    }
    checkBlockingCall("IOKit user client call", requestKindName(kind), kServiceAnswerWait);
    const RequestHeader header{kind,
                               call.selector,
                               static_cast<std::uint32_t>(call.scalarInput.size()),
                               static_cast<std::uint32_t>(call.structureInput.size()),
                               call.scalarOutputCapacity,
                               call.structureOutputCapacity};
    // Checked before anything is sent, so an oversized request fails without costing the
    // connection.
    if (header.scalarInputCount > host::kMaxScalars ||
        header.structureInputSize > host::kMaxStructureSize) {
        result.result = kIOReturnMessageTooLarge;
        return result;
    }
    // Kept between calls: zeroing a reply buffer per call would cost as much as the call.
    std::vector<std::byte>& reply = replyBuffer_;
    reply.resize(host::kMaxReplySize);
    ssize_t got = -1;
    if (sendRequest(fd_.get(), header, call)) {
        do {
            // MSG_TRUNC makes recv() return the packet's real length even when it exceeds the
            // buffer, which lets the check below detect a reply that was cut off.
            got = ::recv(fd_.get(), reply.data(), reply.size(), MSG_TRUNC);
        } while (got < 0 && errno == EINTR);
    }
    ReplyHeader answer;
    const auto size = static_cast<std::size_t>(got < 0 ? 0 : got);
    // A failed send leaves got at -1 and ends here too. The descriptor has to go after a timeout,
    // because a reply arriving late would be read as the answer to the next request.
    if (got < static_cast<ssize_t>(sizeof answer) || size > reply.size()) {
        fd_.reset(); // the host is gone, stalled or speaking nonsense
        result.result = kIOReturnIPCError;
        return result;
    }
    std::memcpy(&answer, reply.data(), sizeof answer);
    const std::size_t scalarBytes = std::size_t{answer.scalarOutputCount} * sizeof(std::uint64_t);
    // The reply may not exceed what the caller made room for, and its parts must add up to the
    // packet exactly: two scalars and 5 structure bytes need the header plus 21 bytes. The copies
    // below rely on this to stay inside the received data.
    if (answer.scalarOutputCount > call.scalarOutputCapacity ||
        answer.structureOutputSize > call.structureOutputCapacity ||
        size != sizeof answer + scalarBytes + answer.structureOutputSize) {
        fd_.reset();
        result.result = kIOReturnIPCError;
        return result;
    }
    // The outputs are copied whatever this result is, so a failed method can still return data.
    result.result = answer.result;
    result.scalarOutput.resize(answer.scalarOutputCount);
    if (scalarBytes != 0) {
        std::memcpy(result.scalarOutput.data(), reply.data() + sizeof answer, scalarBytes);
    }
    const std::byte* structure = reply.data() + sizeof answer + scalarBytes;
    result.structureOutput.assign(structure, structure + answer.structureOutputSize);
    return result;
}

MethodResult ServiceConnection::callMethod(const MethodCall& call) {
    return exchange(static_cast<std::uint32_t>(RequestKind::Call), call);
}

IOReturn ServiceConnection::setProperties(const pl::Value& properties) {
    const pl::EncodeResult encoded = pl::encode(properties, pl::Format::Binary);
    if (!encoded) {
        return kIOReturnBadArgument;
    }
    MethodCall call;
    // The span only points into `encoded`, which must therefore outlive the exchange.
    call.structureInput = std::as_bytes(std::span(*encoded.bytes));
    return exchange(static_cast<std::uint32_t>(RequestKind::SetProperties), call).result;
}

std::optional<pl::Value> ServiceConnection::property(std::string_view key) {
    MethodCall call;
    // The key travels as bare bytes without a terminator; the header's structure size gives its
    // length.
    call.structureInput = std::as_bytes(std::span(key.data(), key.size()));
    call.structureOutputCapacity = host::kMaxStructureSize;
    const MethodResult answer = exchange(static_cast<std::uint32_t>(RequestKind::Property), call);
    // An empty answer counts as no property, as does one that fails to decode below.
    if (answer.result != kIOReturnSuccess || answer.structureOutput.empty()) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.structureOutput.data());
    pl::DecodeResult decoded = pl::decode(std::span(bytes, answer.structureOutput.size()));
    return decoded ? std::move(decoded.value) : std::nullopt;
}

void ServiceConnection::close() {
    if (!fd_) {
        return;
    }
    // Waits for the host's reply, so closing, and with it the destructor, can block for as long as
    // the receive timeout. The result is ignored because the descriptor is dropped either way.
    static_cast<void>(exchange(static_cast<std::uint32_t>(RequestKind::Close), MethodCall{}));
    fd_.reset();
}

} // namespace tavrel::kernel::client
