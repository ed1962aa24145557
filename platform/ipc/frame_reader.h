// Reads whatever a non-blocking stream socket has, cuts it into frames and decodes the messages,
// one frame at a time, up to a byte budget and a count of calls per read, so that one busy peer
// can neither hold a run loop nor have many of its calls decoded and waiting at once. Replies are
// not counted: a peer can only answer calls we made, and each one it holds back would cost the
// caller a loop pass of its own. Bytes read beyond the last message taken wait in the reader for
// the next read.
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

    // Appends decoded messages to *messages, in order, also when the status is an end, stopping
    // once maxCalls of them are calls (any kind but a reply). Messages already buffered are
    // taken before the socket is read again.
    Status read(int socket, std::size_t budget, std::vector<Message>* messages,
                std::size_t maxCalls = SIZE_MAX);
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
    // Takes buffered frames until maxCalls calls are taken; Malformed on a bad one.
    Status takeBuffered(std::vector<Message>* messages, std::size_t* calls, std::size_t maxCalls);

    FrameDecoder decoder_;
    std::string error_;
};

} // namespace tavrel::ipc
