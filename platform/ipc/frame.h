// Framing of property-list messages on a stream socket: each frame is a 4-byte big-endian length
// followed by that many bytes of binary property list. Shared by every framed local socket of the
// suite (distributed objects and the daemons' own command sockets).
//
// For: turning one pl::Value into frame bytes, and an incremental decoder fed whatever a read
// returned, which answers complete values one frame at a time and refuses oversized or malformed
// frames before they can cost more than one frame's memory.
// Not for: reading or writing sockets (the caller owns the I/O), nor the meaning of the values.
//
// Memory: a frame is decoded as a binary property list only, within a budget proportional to its
// size (pl::decodeBinary). Bytes of frames not yet complete are counted against one budget for
// the whole process (kMaxPartialFrameBytes), so that many peers each holding a frame open cannot
// together exhaust memory: a decoder whose bytes would exceed it fails. Any thread; each decoder
// is used by one thread at a time.
#pragma once

#include "platform/plist/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;
// Largest payload accepted or sent unless a service sets less. A length above a decoder's limit
// ends the connection at once, without buffering the body, so a hostile length costs nothing.
inline constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;
// Bytes of incomplete frames all decoders of the process may hold together: four frames of the
// largest size, far beyond what the suite's services ever have in flight.
inline constexpr std::size_t kMaxPartialFrameBytes = 4 * kMaxFramePayload;

// Frame bytes (header + binary property list) for value, or nullopt with *error set when the
// value cannot be encoded (a null inside it, an out-of-range date) or exceeds kMaxFramePayload.
std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value,
                                                     std::string* error = nullptr);

// Bytes of incomplete frames held by every decoder of the process now.
std::size_t partialFrameBytes();

// Collects bytes and cuts them into frames. Once it has answered Malformed it stays malformed:
// the stream has lost its framing and the connection must be closed.
class FrameDecoder {
  public:
    enum class Status { NeedMore, Frame, Malformed };
    using Clock = std::chrono::steady_clock;

    explicit FrameDecoder(std::size_t maxPayload = kMaxFramePayload);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Frames longer than this are refused from now on (at most kMaxFramePayload).
    void setMaxPayload(std::size_t maxPayload);

    // Appends bytes as read from the peer.
    void feed(std::span<const std::uint8_t> bytes);
    // Takes the next complete frame into *value (Frame), or answers NeedMore or Malformed
    // (error() says why). Decodes one frame per call.
    Status next(pl::Value* value);

    const std::string& error() const { return error_; }
    // True while bytes of an incomplete frame are held (a peer closing now closed mid-frame).
    bool hasPartialFrame() const { return buffer_.size() > consumed_ && !hasCompleteFrame(); }
    // True when next() has a whole frame (or a refusal) to answer without more bytes.
    bool hasCompleteFrame() const;
    // When the oldest bytes still held arrived, if any are held.
    std::optional<Clock::time_point> heldSince() const { return heldSince_; }

  private:
    Status fail(std::string error);
    std::optional<std::size_t> pendingLength() const;
    // The length of the frame that buffer_ starts, once `bytes` are appended.
    std::optional<std::size_t> lengthAfter(std::span<const std::uint8_t> bytes) const;
    // Charges the process-wide budget for what buffer_ holds now; false when it would not fit.
    bool account();
    void release();

    std::size_t maxPayload_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0; // bytes of buffer_ already handed out
    std::size_t charged_ = 0;  // bytes counted against the process-wide budget
    std::optional<Clock::time_point> heldSince_;
    bool malformed_ = false;
    std::string error_;
};

} // namespace tavrel::ipc
