// Reads whatever a non-blocking stream socket has, cuts it into frames and decodes the messages,
// one frame at a time, up to a byte budget and a message count per call, so that one busy peer
// can neither hold a run loop nor have many of its messages decoded and waiting at once. Bytes
// read beyond the last message taken wait in the reader for the next call.
//
// Not for: deciding what to do with the messages (connection.h), nor locking: one reader at a
// time.
#pragma once

#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::ipc {

class FrameReader {
  public:
    enum class Status {
        Drained,   // the socket has nothing more for now
        Budget,    // stopped at the budget or the message count; more may be waiting
        Closed,    // the peer closed (error() tells whether mid-frame)
        Malformed, // a frame or message was malformed or oversized
        Failed,    // read error
    };

    // Appends at most maxMessages decoded messages to *messages, in order, also when the status
    // is an end. Messages already buffered are taken before the socket is read again.
    Status read(int socket, std::size_t budget, std::vector<Message>* messages,
                std::size_t maxMessages = SIZE_MAX);
    const std::string& error() const { return error_; }

    // Frames longer than this are refused (a service's own limit, at most kMaxFramePayload).
    void setMaxPayload(std::size_t maxPayload) { decoder_.setMaxPayload(maxPayload); }
    // True when a whole message waits in the reader, so read() answers without the socket.
    bool hasBufferedMessage() const { return decoder_.hasCompleteFrame(); }
    // Since when the unfinished frame held now has been waiting for its rest, if any.
    std::optional<FrameDecoder::Clock::time_point> partialFrameSince() const {
        return decoder_.hasPartialFrame() ? decoder_.heldSince() : std::nullopt;
    }

  private:
    // Takes buffered frames until maxMessages; Malformed on a bad one.
    Status takeBuffered(std::vector<Message>* messages, std::size_t* taken,
                        std::size_t maxMessages);

    FrameDecoder decoder_;
    std::string error_;
};

} // namespace tavrel::ipc
