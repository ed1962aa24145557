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
#include <memory>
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
// A frame up to this size is room the decoder offers for the same peer's next frame before it
// knows that frame's length; larger ones are read in chunks until it does.
inline constexpr std::size_t kMaxRememberedFrameBytes = 256 * 1024;

// Frame bytes (header + binary property list) for value, or nullopt with *error set when the
// value cannot be encoded (a null inside it, an out-of-range date) or exceeds kMaxFramePayload.
std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value,
                                                     std::string* error = nullptr);
// The same, written into `frame`, which keeps its room: a sender that encodes all the time
// writes every frame into one buffer. False (and *error, `frame` emptied) where encodeFrame
// gives nullopt.
bool encodeFrameInto(const pl::Value& value, std::vector<std::uint8_t>& frame,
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
    // Room for the peer's next bytes, to be read straight into (sparing a copy of each byte):
    // what the frame in progress still lacks, or `chunk` bytes while no length is known. Empty
    // when the decoder is malformed, or becomes so because the room would exceed the
    // process-wide budget. Every room is followed by received(), with the count read into it.
    std::span<std::uint8_t> receiveSpace(std::size_t chunk);
    void received(std::span<std::uint8_t> space, std::size_t count);
    // Takes the next complete frame into *value (Frame), or answers NeedMore or Malformed
    // (error() says why). Decodes one frame per call.
    Status next(pl::Value* value);
    // The same in two steps, for a caller that reads the payload itself: the payload of the
    // next complete frame, left in place (Frame), or NeedMore or Malformed as next() answers.
    // Frame is followed by takeFrame() once the payload is read, or by refuseFrame() with why
    // it could not be read, which makes the decoder malformed.
    Status nextPayload(std::span<const std::uint8_t>* payload);
    void takeFrame();
    Status refuseFrame(const std::string& error);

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
    // Drops the bytes already handed out from the front of buffer_.
    void dropConsumed();
    // Reserves room for buffer_ to grow to `size` bytes, and to the whole frame it starts when
    // its length is known, charged to the budget first; false (malformed) when it does not fit.
    bool reserveFor(std::size_t size, std::optional<std::size_t> frameLength);
    void release();

    // Bytes held, grown without zeroing what the socket is about to overwrite.
    class ByteBuffer {
      public:
        bool empty() const { return size_ == 0; }
        std::size_t size() const { return size_; }
        std::size_t capacity() const { return capacity_; }
        std::uint8_t* data() { return bytes_.get(); }
        const std::uint8_t* data() const { return bytes_.get(); }
        std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
        void reserve(std::size_t capacity);
        void append(std::span<const std::uint8_t> bytes);
        // Within capacity(); bytes beyond the old size are whatever the memory held.
        void setSize(std::size_t size) { size_ = size; }
        void dropFront(std::size_t count);
        // Gives the memory back.
        void release();

      private:
        std::unique_ptr<std::uint8_t[]> bytes_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    std::size_t maxPayload_;
    ByteBuffer buffer_;
    std::size_t consumed_ = 0; // bytes of buffer_ already handed out
    std::size_t charged_ = 0;  // bytes counted against the process-wide budget
    // Header and payload of the last frame taken, when at most kMaxRememberedFrameBytes: the
    // room receiveSpace offers for the next frame before its length is known.
    std::size_t lastFrameBytes_ = 0;
    std::optional<Clock::time_point> heldSince_;
    bool malformed_ = false;
    std::string error_;
};

} // namespace tavrel::ipc
