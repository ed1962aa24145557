/*
 * Serves reads at a given offset from a span of memory or from a host stream. Both readers clear
 * *done first and report the end of the content as success with fewer bytes than asked. The stream
 * reader remembers where its last read ended, so consecutive reads need no seek, and a failed seek
 * or read forgets that position so that the next read seeks again.
 */
#include "outside/orvex/engine/content_source.h"

#include <algorithm>
#include <cstring>

namespace orvex {

ORVEX_RESULT MemorySource::readAt(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* done) {
    *done = 0;
    if (offset >= bytes_.size()) {
        return ORVEX_S_OK;
    }
    // The minimum is taken in 64 bits and cannot exceed length, so the narrowing loses nothing:
    // 100 bytes read at offset 90 with length 32 give 10.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, count);
    *done = count;
    return ORVEX_S_OK;
}

ORVEX_RESULT HostStreamSource::readAt(std::uint64_t offset, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t* done) {
    *done = 0;
    if (position_ != offset) {
        position_.reset();
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        const ORVEX_RESULT sought =
            stream_->slots->SeekStream(stream_, static_cast<std::uint32_t>(offset),
                                       static_cast<std::uint32_t>(offset >> 32), 0, &low, &high);
        if (sought < 0) {
            return sought;
        }
        // A seek that succeeds but lands elsewhere is an error, because the bytes read next would
        // belong to another offset.
        if ((std::uint64_t{high} << 32 | low) != offset) {
            return ORVEX_E_STREAM_SEEK;
        }
        position_ = offset;
    }
    std::uint32_t count = 0;
    const ORVEX_RESULT read = stream_->slots->ReadStream(stream_, buffer, length, &count);
    if (read < 0 || count > length) {
        position_.reset();
        return read < 0 ? read : ORVEX_E_STREAM_READ;
    }
    *position_ += count;
    *done = count;
    return ORVEX_S_OK;
}

std::optional<std::uint64_t> HostStreamSource::declaredLength() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (stream_->slots->GetLength(stream_, &low, &high) < 0) {
        return std::nullopt;
    }
    return std::uint64_t{high} << 32 | low;
}

} // namespace orvex
