// Reads whatever a non-blocking stream socket has, cuts it into frames and decodes the messages,
// up to a byte budget per call so that one busy peer cannot hold a run loop.
//
// Not for: deciding what to do with the messages (connection.h), nor locking: one reader at a
// time.
#pragma once

#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::ipc {

class FrameReader {
  public:
    enum class Status {
        Drained,   // the socket has nothing more for now
        Budget,    // stopped at the budget; more may be waiting
        Closed,    // the peer closed (error() tells whether mid-frame)
        Malformed, // a frame or message was malformed or oversized
        Failed,    // read error
    };

    // Appends the decoded messages to *messages, in order, also when the status is an end.
    Status read(int socket, std::size_t budget, std::vector<Message>* messages);
    const std::string& error() const { return error_; }

  private:
    FrameDecoder decoder_;
    std::string error_;
};

} // namespace tavrel::ipc
