#include "platform/ipc/frame.h"

#include "platform/ipc/message_memory.h"
#include "platform/plist/codec.h"

#include <algorithm>
#include <atomic>

namespace tavrel::ipc {
namespace {

std::atomic<std::size_t> gPartialFrameBytes{0};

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

std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value, std::string* error) {
    pl::EncodeResult encoded = pl::encode(value, pl::Format::Binary);
    if (!encoded) {
        if (error != nullptr) {
            *error = encoded.error;
        }
        return std::nullopt;
    }
    std::vector<std::uint8_t>& payload = *encoded.bytes;
    if (payload.size() > kMaxFramePayload) {
        if (error != nullptr) {
            *error = "message of " + std::to_string(payload.size()) +
                     " bytes exceeds the limit of " + std::to_string(kMaxFramePayload);
        }
        return std::nullopt;
    }
    // The header goes in front of the encoded bytes in place: the encoder leaves room to spare,
    // so a large message is moved within its buffer rather than copied into a new one.
    const auto length = static_cast<std::uint32_t>(payload.size());
    const std::uint8_t header[kFrameHeaderSize] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    payload.insert(payload.begin(), std::begin(header), std::end(header));
    return std::move(payload);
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
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    if (buffer_.empty()) {
        heldSince_ = Clock::now();
    }
    // A frame in flight holds its whole length from the budget, taken before anything is
    // allocated, and grows to it once rather than by doubling.
    std::size_t needed = std::max(buffer_.size() + bytes.size(), buffer_.capacity());
    if (const std::optional<std::size_t> length = lengthAfter(bytes);
        length && *length <= maxPayload_) {
        needed = std::max(needed, kFrameHeaderSize + *length);
    }
    if (needed > charged_) {
        if (!chargePartialBytes(needed - charged_)) {
            fail("unfinished messages of all peers exceed " +
                 std::to_string(kMaxPartialFrameBytes) + " bytes");
            return;
        }
        charged_ = needed;
    }
    buffer_.reserve(needed);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    account();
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
    const std::span<const std::uint8_t> payload(buffer_.data() + consumed_ + kFrameHeaderSize,
                                                *length);
    pl::DecodeResult decoded = pl::decodeBinary(payload);
    if (!decoded) {
        return fail("malformed frame: " + decoded.error);
    }
    consumed_ += kFrameHeaderSize + *length;
    if (consumed_ == buffer_.size()) {
        // Nothing held: give the memory back, so an idle peer costs no buffer.
        std::vector<std::uint8_t>().swap(buffer_);
        consumed_ = 0;
        heldSince_.reset();
    } else {
        heldSince_ = Clock::now();
    }
    account();
    *value = std::move(*decoded.value);
    return Status::Frame;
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
    std::vector<std::uint8_t>().swap(buffer_);
    consumed_ = 0;
    heldSince_.reset();
    release();
    return Status::Malformed;
}

} // namespace tavrel::ipc
