/*
 * Moves two offsets over one fixed allocation, clamping the reported counts so that offset_ <=
 * length_ <= bufLength_ holds.
 */
#include "web/pump/sh_buffer.h"

#include <algorithm>

namespace tavrel::web {

ZTKSHBuffer::ZTKSHBuffer(std::size_t length)
    : buf_(std::make_unique_for_overwrite<char[]>(length)), bufLength_(length) {}

std::size_t ZTKSHBuffer::readBuf(const char** bytes) const {
    *bytes = buf_.get() + offset_;
    return length_ - offset_;
}

void ZTKSHBuffer::bytesRead(std::size_t count) {
    offset_ += std::min(count, length_ - offset_);
    // With 100 bytes stored, consuming 60 frees no space yet; consuming the other 40 resets both
    // offsets to 0.
    if (offset_ == length_) {
        offset_ = 0;
        length_ = 0;
    }
}

std::size_t ZTKSHBuffer::writeBuf(char** space) {
    *space = buf_.get() + length_;
    return bufLength_ - length_;
}

void ZTKSHBuffer::bytesWritten(std::size_t count) {
    length_ += std::min(count, bufLength_ - length_);
}

} // namespace tavrel::web
