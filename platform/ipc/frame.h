// Framing of property-list messages on a stream socket: each frame is a 4-byte big-endian length
// followed by that many bytes of binary property list. Shared by every framed local socket of the
// suite (distributed objects and the daemons' own command sockets).
//
// For: turning one pl::Value into frame bytes, and an incremental decoder fed whatever a read
// returned, which answers complete values and refuses oversized or malformed frames before they
// can cost more than one frame's memory.
// Not for: reading or writing sockets (the caller owns the I/O), nor the meaning of the values.
#pragma once

#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;
// Largest payload accepted or sent. A length above it ends the connection at once, without
// buffering the body, so a hostile length costs nothing.
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;

// Frame bytes (header + binary property list) for value, or nullopt with *error set when the
// value cannot be encoded (a null inside it, an out-of-range date) or exceeds kMaxFramePayload.
std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value,
                                                     std::string* error = nullptr);

// Collects bytes and cuts them into frames. Once it has answered Malformed it stays malformed:
// the stream has lost its framing and the connection must be closed.
class FrameDecoder {
  public:
    enum class Status { NeedMore, Frame, Malformed };

    // Appends bytes as read from the peer.
    void feed(std::span<const std::uint8_t> bytes);
    // Takes the next complete frame into *value (Frame), or answers NeedMore or Malformed
    // (error() says why).
    Status next(pl::Value* value);

    const std::string& error() const { return error_; }
    // True while bytes of an incomplete frame are held (a peer closing now closed mid-frame).
    bool hasPartialFrame() const { return buffer_.size() > consumed_; }

  private:
    Status fail(std::string error);

    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0; // bytes of buffer_ already handed out
    bool malformed_ = false;
    std::string error_;
};

} // namespace tavrel::ipc
