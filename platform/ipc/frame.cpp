#include "platform/ipc/frame.h"

#include "platform/plist/codec.h"

namespace tavrel::ipc {

std::optional<std::vector<std::uint8_t>> encodeFrame(const pl::Value& value, std::string* error) {
    pl::EncodeResult encoded = pl::encode(value, pl::Format::Binary);
    if (!encoded) {
        if (error != nullptr) {
            *error = encoded.error;
        }
        return std::nullopt;
    }
    const std::vector<std::uint8_t>& payload = *encoded.bytes;
    if (payload.size() > kMaxFramePayload) {
        if (error != nullptr) {
            *error = "message of " + std::to_string(payload.size()) +
                     " bytes exceeds the limit of " + std::to_string(kMaxFramePayload);
        }
        return std::nullopt;
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    if (malformed_ || bytes.empty()) {
        return;
    }
    // Drop what was handed out before growing, so the buffer holds at most one frame plus the
    // latest read.
    if (consumed_ > 0 && (consumed_ == buffer_.size() || consumed_ >= buffer_.size() / 2)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameDecoder::Status FrameDecoder::next(pl::Value* value) {
    if (malformed_) {
        return Status::Malformed;
    }
    const std::size_t available = buffer_.size() - consumed_;
    if (available < kFrameHeaderSize) {
        return Status::NeedMore;
    }
    const std::uint8_t* header = buffer_.data() + consumed_;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (length > kMaxFramePayload) {
        return fail("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                    std::to_string(kMaxFramePayload));
    }
    if (available - kFrameHeaderSize < length) {
        return Status::NeedMore;
    }
    const std::span<const std::uint8_t> payload(header + kFrameHeaderSize, length);
    pl::DecodeResult decoded = pl::decode(payload);
    if (!decoded) {
        return fail("malformed frame: " + decoded.error);
    }
    if (decoded.format != pl::Format::Binary) {
        return fail("frame is not a binary property list");
    }
    consumed_ += kFrameHeaderSize + length;
    *value = std::move(*decoded.value);
    return Status::Frame;
}

FrameDecoder::Status FrameDecoder::fail(std::string error) {
    malformed_ = true;
    error_ = std::move(error);
    buffer_.clear();
    consumed_ = 0;
    return Status::Malformed;
}

} // namespace tavrel::ipc
