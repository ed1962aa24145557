// A raw client of a distributed-objects service: frames written and read by hand on a blocking
// socket, as a simple or hostile client would. Test code only.
#pragma once

#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/ipc/name_registry.h"
#include "platform/posix/unique_fd.h"

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tavrel::ipc::testing {

// Reads one whole frame from a blocking raw socket; nullopt on end or after 20 s.
inline std::optional<Message> readMessage(int socket) {
    FrameDecoder decoder;
    for (;;) {
        pl::Value value;
        const FrameDecoder::Status status = decoder.next(&value);
        if (status == FrameDecoder::Status::Frame) {
            return decodeMessage(std::move(value));
        }
        if (status == FrameDecoder::Status::Malformed) {
            return std::nullopt;
        }
        pollfd watch{socket, POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0) {
            return std::nullopt;
        }
        std::uint8_t chunk[4096];
        const ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        decoder.feed(std::span(chunk, static_cast<std::size_t>(got)));
    }
}

inline bool sendAll(int socket, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t now = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

inline std::vector<std::uint8_t> callFrame(std::uint64_t sequence, const std::string& selector,
                                           pl::Array arguments) {
    Message call;
    call.kind = MessageKind::Call;
    call.sequence = sequence;
    call.selector = selector;
    call.arguments = std::move(arguments);
    return encodeFrame(encodeMessage(call)).value();
}

// True when the server closed the socket (end of stream or reset) within 20 s.
inline bool serverClosed(int socket) {
    for (;;) {
        pollfd watch{socket, POLLIN, 0};
        if (poll(&watch, 1, 20000) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return true;
        }
    }
}

inline UniqueFd rawConnection(const std::string& name) {
    ConnectedSocket connected = connectToRegisteredName(name, kDefaultTimeout);
    if (connected.status != ConnectStatus::Connected) {
        return {};
    }
    // The raw tests read and write blocking, as a simple client would.
    const int flags = fcntl(connected.socket.get(), F_GETFL);
    fcntl(connected.socket.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{20, 0};
    setsockopt(connected.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return std::move(connected.socket);
}

} // namespace tavrel::ipc::testing
