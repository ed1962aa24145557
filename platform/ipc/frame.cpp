#include "platform/ipc/frame.h"

#include "platform/ipc/message_memory.h"
#include "platform/plist/codec.h"
#include "platform/posix/thread_slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace tavrel::ipc {
namespace {

std::atomic<std::size_t> gPartialFrameBytes{0};

// One released buffer per thread, handed to the next decoder of the thread that needs room.
// A decoder gives its buffer back whenever it holds nothing, so that an idle peer costs none;
// a busy connection would then take a fresh block of a read's size on every pass and give it
// back at its end, and the allocator sweeps all its small free blocks together on each such
// large request and release. At most one block of a remembered frame's size per thread.
// A decoder dropped late in the thread's teardown, after the slot is gone, frees its block.
struct SpareBlock {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

bool chargePartialBytes(std::size_t count) {
    std::size_t held = gPartialFrameBytes.load();
    do {
        if (count > kMaxPartialFrameBytes - held) {
            return false;
        }
    } while (!gPartialFrameBytes.compare_exchange_weak(held, held + count));
    return true;
}

} // namespace

std::size_t partialFrameBytes() {
    return gPartialFrameBytes.load();
}

bool encodeFrameInto(const pl::Value& value, std::vector<std::uint8_t>& frame, std::string* error) {
    // The list is written after room for the header, so a large message is written once.
    if (!pl::encodeBinaryAfterRoom(value, kFrameHeaderSize, frame, error)) {
        return false;
    }
    const std::size_t payloadSize = frame.size() - kFrameHeaderSize;
    if (payloadSize > kMaxFramePayload) {
        if (error != nullptr) {
            *error = "message of " + std::to_string(payloadSize) + " bytes exceeds the limit of " +
                     std::to_string(kMaxFramePayload);
        }
        frame.clear();
        return false;
    }
    const auto length = static_cast<std::uint32_t>(payloadSize);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return true;
}

std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value, std::string* error) {
    std::vector<std::uint8_t> frame;
    if (!encodeFrameInto(value, frame, error)) {
        return std::nullopt;
    }
    return frame;
}

FrameDecoder::FrameDecoder(std::size_t maxPayload) : maxPayload_(maxPayload) {
    keepLargeMessageMemoryWarm();
}

FrameDecoder::~FrameDecoder() {
    release();
}

void FrameDecoder::setMaxPayload(std::size_t maxPayload) {
    maxPayload_ = std::min(maxPayload, kMaxFramePayload);
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (malformed_ || bytes.empty()) {
        return;
    }
    dropConsumed();
    if (buffer_.empty()) {
        heldSince_ = Clock::now();
    }
    if (!reserveFor(buffer_.size() + bytes.size(), lengthAfter(bytes))) {
        return;
    }
    buffer_.append(bytes);
    account();
}

std::span<std::uint8_t> FrameDecoder::receiveSpace(std::size_t chunk) {
    if (malformed_) {
        return {};
    }
    dropConsumed();
    const std::optional<std::size_t> length = pendingLength();
    std::size_t wanted = chunk;
    if (length && *length <= maxPayload_ && buffer_.size() < kFrameHeaderSize + *length) {
        wanted = kFrameHeaderSize + *length - buffer_.size();
    } else if (!length && buffer_.size() < lastFrameBytes_) {
        // A peer tends to send frames of one size (a page's bytes to scan): room for one more
        // spares growing the buffer, and copying what it holds, once the length is known.
        wanted = std::max(chunk, lastFrameBytes_ - buffer_.size());
    }
    if (!reserveFor(buffer_.size() + wanted, length)) {
        return {};
    }
    const std::size_t held = buffer_.size();
    buffer_.setSize(held + wanted);
    return std::span(buffer_.data() + held, wanted);
}

void FrameDecoder::received(std::span<std::uint8_t> space, std::size_t count) {
    const auto held = static_cast<std::size_t>(space.data() - buffer_.data());
    buffer_.setSize(held + std::min(count, space.size()));
    if (held == 0 && count > 0) {
        heldSince_ = Clock::now();
    }
    account();
}

void FrameDecoder::dropConsumed() {
    if (consumed_ > 0) {
        buffer_.dropFront(consumed_);
        consumed_ = 0;
    }
}

bool FrameDecoder::reserveFor(std::size_t size, std::optional<std::size_t> frameLength) {
    // A frame in flight holds its whole length from the budget, taken before anything is
    // allocated, and grows to it once rather than by doubling.
    std::size_t needed = std::max(size, buffer_.capacity());
    if (frameLength && *frameLength <= maxPayload_) {
        needed = std::max(needed, kFrameHeaderSize + *frameLength);
    }
    if (needed > charged_) {
        if (!chargePartialBytes(needed - charged_)) {
            fail("unfinished messages of all peers exceed " +
                 std::to_string(kMaxPartialFrameBytes) + " bytes");
            return false;
        }
        charged_ = needed;
    }
    buffer_.reserve(needed);
    return true;
}

std::optional<std::size_t> FrameDecoder::lengthAfter(std::span<const std::uint8_t> bytes) const {
    std::uint8_t header[kFrameHeaderSize];
    std::size_t have = 0;
    for (std::size_t index = consumed_; index < buffer_.size() && have < kFrameHeaderSize;
         ++index) {
        header[have++] = buffer_[index];
    }
    for (std::size_t index = 0; index < bytes.size() && have < kFrameHeaderSize; ++index) {
        header[have++] = bytes[index];
    }
    if (have < kFrameHeaderSize) {
        return std::nullopt;
    }
    return (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
}

std::optional<std::size_t> FrameDecoder::pendingLength() const {
    if (buffer_.size() - consumed_ < kFrameHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t* header = buffer_.data() + consumed_;
    return (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
}

bool FrameDecoder::hasCompleteFrame() const {
    if (malformed_) {
        return true;
    }
    const std::optional<std::size_t> length = pendingLength();
    return length &&
           (*length > maxPayload_ || buffer_.size() - consumed_ - kFrameHeaderSize >= *length);
}

FrameDecoder::Status FrameDecoder::next(pl::Value* value) {
    std::span<const std::uint8_t> payload;
    const Status status = nextPayload(&payload);
    if (status != Status::Frame) {
        return status;
    }
    pl::DecodeResult decoded = pl::decodeBinary(payload);
    if (!decoded) {
        return refuseFrame(decoded.error);
    }
    takeFrame();
    *value = std::move(*decoded.value);
    return Status::Frame;
}

FrameDecoder::Status FrameDecoder::nextPayload(std::span<const std::uint8_t>* payload) {
    if (malformed_) {
        return Status::Malformed;
    }
    const std::optional<std::size_t> length = pendingLength();
    if (!length) {
        return Status::NeedMore;
    }
    if (*length > maxPayload_) {
        return fail("frame of " + std::to_string(*length) + " bytes exceeds the limit of " +
                    std::to_string(maxPayload_));
    }
    if (buffer_.size() - consumed_ - kFrameHeaderSize < *length) {
        return Status::NeedMore;
    }
    *payload =
        std::span<const std::uint8_t>(buffer_.data() + consumed_ + kFrameHeaderSize, *length);
    return Status::Frame;
}

void FrameDecoder::takeFrame() {
    const std::size_t length = *pendingLength();
    consumed_ += kFrameHeaderSize + length;
    lastFrameBytes_ =
        kFrameHeaderSize + length <= kMaxRememberedFrameBytes ? kFrameHeaderSize + length : 0;
    if (consumed_ == buffer_.size()) {
        // Nothing held: give the memory back, so an idle peer costs no buffer.
        buffer_.release();
        consumed_ = 0;
        heldSince_.reset();
    } else {
        heldSince_ = Clock::now();
    }
    account();
}

FrameDecoder::Status FrameDecoder::refuseFrame(const std::string& error) {
    return fail("malformed frame: " + error);
}

bool FrameDecoder::account() {
    const std::size_t wanted = buffer_.capacity();
    if (wanted > charged_) {
        if (!chargePartialBytes(wanted - charged_)) {
            return false;
        }
    } else {
        gPartialFrameBytes.fetch_sub(charged_ - wanted);
    }
    charged_ = wanted;
    return true;
}

void FrameDecoder::release() {
    gPartialFrameBytes.fetch_sub(charged_);
    charged_ = 0;
}

FrameDecoder::Status FrameDecoder::fail(std::string error) {
    malformed_ = true;
    error_ = std::move(error);
    buffer_.release();
    consumed_ = 0;
    heldSince_.reset();
    release();
    return Status::Malformed;
}

void FrameDecoder::ByteBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    SpareBlock* spare = threadSlot<SpareBlock>();
    if (size_ == 0 && spare != nullptr && spare->capacity >= capacity) {
        bytes_ = std::move(spare->bytes);
        capacity_ = std::exchange(spare->capacity, 0);
        return;
    }
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) {
        std::memcpy(grown.get(), bytes_.get(), size_);
    }
    bytes_ = std::move(grown);
    capacity_ = capacity;
}

void FrameDecoder::ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (size_ + bytes.size() > capacity_) {
        reserve(std::max(size_ + bytes.size(), 2 * capacity_));
    }
    std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void FrameDecoder::ByteBuffer::dropFront(std::size_t count) {
    std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
    size_ -= count;
}

void FrameDecoder::ByteBuffer::release() {
    SpareBlock* spare = threadSlot<SpareBlock>();
    if (spare != nullptr && capacity_ > spare->capacity && capacity_ <= kMaxRememberedFrameBytes) {
        spare->bytes = std::move(bytes_);
        spare->capacity = capacity_;
    }
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
}

} // namespace tavrel::ipc
