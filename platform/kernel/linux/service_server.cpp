/*
 * Gives each published service class its own socket server and turns the packets arriving there
 * into calls on a user client or the registry. The registry's observer starts and stops these
 * servers, while serve runs on a session thread for the life of one connection. It counts the
 * connection against its user, opens a client, sends the status, and then answers requests one at
 * a time until the process closes or goes away. mutex_ guards the endpoint map and the per-user
 * counts, and is not held while an endpoint is stopped from withdrawn or the destructor, since
 * sessions need it to leave.
 */
#include "platform/kernel/linux/service_server.h"

#include "platform/kernel/endpoints/iokit_wire.h"
#include "platform/plist/codec.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavrel::kernel::host {

namespace {

// One received request: its bytes (cut to the buffer) and true size, and a descriptor that
// came with it.
struct Received {
    // Negative on failure, and larger than the buffer when the message was cut.
    ssize_t size = 0;
    // Empty when none came; otherwise closed together with the Received.
    UniqueFd descriptor;
};

Received receiveRequest(int fd, std::vector<std::byte>& buffer) {
    Received received;
    iovec vector{buffer.data(), buffer.size()};
    // Room for four descriptors, aligned for the cmsghdr that the macros read in it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    do {
        // MSG_TRUNC reports the full size of a cut message, and MSG_CMSG_CLOEXEC keeps received
        // descriptors from leaking into programs the host starts.
        received.size = ::recvmsg(fd, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (received.size < 0 && errno == EINTR);
    if (received.size < 0) {
        return received;
    }
    // Every descriptor that came is owned here; only the first rides with the call.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // cmsg_len includes the control header, so CMSG_LEN(0) is taken off before dividing: two
        // descriptors leave 8 bytes, a count of 2.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
            // Taking ownership at once means that a descriptor not moved into `received` is closed
            // at the end of this round.
            UniqueFd owned(descriptor);
            if (!received.descriptor) {
                received.descriptor = std::move(owned);
            }
        }
    }
    return received;
}

bool sendReply(int fd, IOReturn result, const std::vector<std::uint64_t>& scalars,
               std::span<const std::byte> structure) {
    // Header, scalars and structure leave as one packet, and the counts tell the receiver where
    // each part ends. Two scalars and a 5-byte structure make the header plus 21 bytes.
    ReplyHeader header{result, static_cast<std::uint32_t>(scalars.size()),
                       static_cast<std::uint32_t>(structure.size())};
    iovec vectors[3] = {
        {&header, sizeof header},
        {const_cast<std::uint64_t*>(scalars.data()), scalars.size() * sizeof(std::uint64_t)},
        {const_cast<std::byte*>(structure.data()), structure.size()},
    };
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 3;
    ssize_t sent = 0;
    do {
        // A process that lets its replies pile up loses its connection rather than a thread.
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // False tells the caller to end the connection; a full socket buffer ends up here as well,
    // because the send does not wait.
    return sent == static_cast<ssize_t>(sizeof header + vectors[1].iov_len + structure.size());
}

bool sendServiceStatus(int fd, IOReturn status) {
    // This is the first packet on a connection and has no ReplyHeader, unlike the replies to
    // requests.
    return ::send(fd, &status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof status);
}

// Whether the header's counts fit the bounds and the message's size exactly.
bool wellFormed(const RequestHeader& header, std::size_t size) {
    // The bounds come first, so the size sum is only worked out from small counts. Two scalars and
    // 5 structure bytes need exactly the header plus 21 bytes; both missing and surplus bytes are
    // refused.
    return header.scalarInputCount <= kMaxScalars && header.scalarOutputCapacity <= kMaxScalars &&
           header.structureInputSize <= kMaxStructureSize &&
           header.structureOutputCapacity <= kMaxStructureSize &&
           size == sizeof header + header.scalarInputCount * sizeof(std::uint64_t) +
                       header.structureInputSize;
}

} // namespace

ServiceServer::ServiceServer(ServiceRegistry& registry, std::function<void(std::string_view)> log)
    : registry_(registry), log_(std::move(log)) {
    // The callbacks hold `this`, so the destructor clears them before it takes the endpoints
    // apart.
    registry_.setObserver({[this](const std::string& name) { published(name); },
                           [this](const std::string& name) { withdrawn(name); }});
}

ServiceServer::~ServiceServer() {
    registry_.setObserver({});
    std::map<std::string, std::unique_ptr<SequencedPacketServer>> endpoints;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and stopped without it: stop waits for sessions, and these take
        // mutex_ in release.
        endpoints.swap(endpoints_);
    }
    for (auto& [name, endpoint] : endpoints) {
        endpoint->stop();
    }
}

void ServiceServer::published(const std::string& className) {
    const std::string path = serviceSocketPath(className);
    auto endpoint = std::make_unique<SequencedPacketServer>();
    // A class name that gives no socket path is reported like a listen failure, as EINVAL.
    // Sessions may begin before the endpoint is in the map, which does no harm because serve does
    // not look there.
    const int error = path.empty()
                          ? EINVAL
                          : endpoint->start(
                                path,
                                [this, className](int fd, const ipc::PeerCredentials& peer) {
                                    serve(className, fd, peer);
                                },
                                log_);
    if (error != 0) {
        log_("IOKit service " + className + ": cannot listen: " + std::strerror(error) + "\n");
        return;
    }
    std::lock_guard lock(mutex_);
    endpoints_[className] = std::move(endpoint);
}

void ServiceServer::withdrawn(const std::string& className) {
    std::unique_ptr<SequencedPacketServer> endpoint;
    {
        std::lock_guard lock(mutex_);
        const auto it = endpoints_.find(className);
        // A service that could not listen has no entry, so its withdrawal has nothing to stop.
        if (it == endpoints_.end()) {
            return;
        }
        endpoint = std::move(it->second);
        endpoints_.erase(it);
    }
    // Running calls finish; each connection then ends its user client.
    endpoint->stop();
}

bool ServiceServer::admit(uid_t uid) {
    std::lock_guard lock(mutex_);
    int& count = connectionsPerUser_[uid];
    // The count spans all services, while SequencedPacketServer's own limits hold for one
    // endpoint. Root is counted too, so that release needs no special case, but it is never
    // refused.
    if (uid != 0 && count >= kMaxConnectionsPerUser) {
        return false;
    }
    count += 1;
    return true;
}

void ServiceServer::release(uid_t uid) {
    std::lock_guard lock(mutex_);
    if (--connectionsPerUser_[uid] == 0) {
        connectionsPerUser_.erase(uid);
    }
}

void ServiceServer::serve(const std::string& className, int fd, const ipc::PeerCredentials& peer) {
    // A refused connection was not counted, so this return must not call release; the later exits
    // must.
    if (!admit(peer.uid)) {
        sendServiceStatus(fd, kIOReturnNoResources);
        return;
    }
    std::shared_ptr<UserClientConnection> client;
    const IOReturn opened = registry_.open(
        className, Task{static_cast<Pid>(peer.pid), static_cast<Uid>(peer.uid)}, 0, client);
    // A client may have been opened even though the status could not be sent, so it is told that
    // its process died before the count is given back.
    if (!sendServiceStatus(fd, opened) || opened != kIOReturnSuccess) {
        if (client) {
            client->died();
        }
        release(peer.uid);
        return;
    }
    // One buffer serves the whole connection. Views into it hold only until the next receive,
    // which is enough because a request is answered before the next is read.
    std::vector<std::byte> buffer(kMaxRequestSize);
    bool closedByProcess = false;
    for (;;) {
        Received request = receiveRequest(fd, buffer);
        if (request.size <= 0) {
            break; // the process went away (or the endpoint is stopping)
        }
        const auto size = static_cast<std::size_t>(request.size);
        // Only the first part of the message arrived, so it is refused unread. Packets keep their
        // boundaries, so the next receive starts at a fresh request and the connection can go on.
        if (size > buffer.size()) {
            if (!sendReply(fd, kIOReturnMessageTooLarge, {}, {})) {
                break;
            }
            continue;
        }
        RequestHeader header;
        if (size < sizeof header) {
            if (!sendReply(fd, kIOReturnBadArgument, {}, {})) {
                break;
            }
            continue;
        }
        // Copied out because the byte buffer promises no alignment for the header; the scalars are
        // copied for the same reason.
        std::memcpy(&header, buffer.data(), sizeof header);
        if (!wellFormed(header, size)) {
            if (!sendReply(fd, kIOReturnBadArgument, {}, {})) {
                break;
            }
            continue;
        }
        const std::byte* scalars = buffer.data() + sizeof header;
        const std::span<const std::byte> structure(
            scalars + header.scalarInputCount * sizeof(std::uint64_t), header.structureInputSize);
        // Stays as it is for an unknown request kind, which then gets an error reply with no
        // output.
        IOReturn result = kIOReturnBadArgument;
        std::vector<std::uint64_t> scalarOutput;
        std::vector<std::byte> structureOutput;
        switch (static_cast<RequestKind>(header.kind)) {
        case RequestKind::Call: {
            ExternalMethodArguments arguments;
            arguments.scalarInput.resize(header.scalarInputCount);
            if (header.scalarInputCount != 0) {
                std::memcpy(arguments.scalarInput.data(), scalars,
                            header.scalarInputCount * sizeof(std::uint64_t));
            }
            arguments.structureInput = structure;
            arguments.scalarOutputCapacity = header.scalarOutputCapacity;
            arguments.structureOutputCapacity = header.structureOutputCapacity;
            // Lent for the call only: `request` still owns the descriptor and closes it at the end
            // of this round.
            arguments.descriptor = request.descriptor.get();
            // Handed to callHook_ when one is set, which then decides whether and when the method
            // runs. It captures locals by reference, so it must not outlive the hook's call.
            const std::function<IOReturn()> call = [&] {
                return client->call(header.selector, arguments);
            };
            result = callHook_ ? callHook_(className, header.selector, arguments, call) : call();
            // What a method gives beyond the capacities never leaves the host.
            if (arguments.scalarOutput.size() <= header.scalarOutputCapacity &&
                arguments.structureOutput.size() <= header.structureOutputCapacity) {
                scalarOutput = std::move(arguments.scalarOutput);
                structureOutput = std::move(arguments.structureOutput);
            } else if (result == kIOReturnSuccess) {
                result = kIOReturnInternalError;
            }
            break;
        }
        case RequestKind::SetProperties: {
            const std::span<const std::uint8_t> bytes(
                reinterpret_cast<const std::uint8_t*>(structure.data()), structure.size());
            // Binary only: XML from another process is not parsed in the host.
            const bool binary = bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0;
            const pl::DecodeResult decoded = binary ? pl::decode(bytes) : pl::DecodeResult{};
            result =
                decoded ? registry_.setProperties(className, *decoded.value) : kIOReturnBadArgument;
            break;
        }
        case RequestKind::Property: {
            // The key is the whole structure, with its length taken from the header, so no
            // terminator is expected.
            const std::string key(reinterpret_cast<const char*>(structure.data()),
                                  structure.size());
            // A property that does not exist is still a success; the process recognises it by the
            // empty structure.
            result = kIOReturnSuccess;
            if (const auto value = registry_.property(className, key)) {
                const pl::EncodeResult encoded = pl::encode(*value, pl::Format::Binary);
                // The value is sent whole or not at all: 300 encoded bytes against a capacity of
                // 256 give kIOReturnNoSpace and no data.
                if (encoded && encoded.bytes->size() <= header.structureOutputCapacity) {
                    const auto* raw = reinterpret_cast<const std::byte*>(encoded.bytes->data());
                    structureOutput.assign(raw, raw + encoded.bytes->size());
                } else {
                    result = kIOReturnNoSpace;
                }
            }
            break;
        }
        case RequestKind::Close:
            // Keeps the end of serve from reporting a death as well, so the client hears either
            // close or died.
            closedByProcess = true;
            result = kIOReturnSuccess;
            break;
        default:
            break;
        }
        if (closedByProcess) {
            // The client is closed before the reply, so close has returned by the time the process
            // reads the answer. The connection ends whether or not that reply gets through.
            client->close();
            sendReply(fd, result, {}, {});
            break;
        }
        if (!sendReply(fd, result, scalarOutput, structureOutput)) {
            break;
        }
    }
    // Reached with the flag unset after end of file, a receive error or a reply that could not be
    // sent.
    if (!closedByProcess) {
        client->died();
    }
    release(peer.uid);
}

} // namespace tavrel::kernel::host
