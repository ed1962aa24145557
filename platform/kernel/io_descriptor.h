// An I/O descriptor (uio) with one vector in kernel space: where in the file, which way, and
// the bytes still to move. Vnode implementations read and write through it; the residual count
// tells the caller how much did not move.
// Not for: making one (Kernel::createIoDescriptor) or attaching its vector
// (Kernel::addIoVector), which the kernel may refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::kernel {

enum class IoDirection { Read, Write };

class IoDescriptor {
  public:
    // uio_reset: a new transfer at `offset`, without a vector yet.
    void reset(std::uint64_t offset, IoDirection direction) {
        offset_ = offset;
        direction_ = direction;
        buffer_ = {};
        moved_ = 0;
    }

    // uio_addiov for the single vector this descriptor holds: for a read the bytes are filled,
    // for a write they are the source.
    void setVector(std::span<std::byte> buffer) {
        buffer_ = buffer;
        moved_ = 0;
    }

    std::uint64_t offset() const { return offset_; }
    IoDirection direction() const { return direction_; }

    // uio_resid: bytes of the vector not moved yet.
    std::size_t resid() const { return buffer_.size() - moved_; }

    // For vnode implementations: the part of the vector still to move, its file offset, and
    // the accounting of `count` bytes moved.
    std::span<std::byte> remaining() const { return buffer_.subspan(moved_); }
    std::uint64_t currentOffset() const { return offset_ + moved_; }
    void advance(std::size_t count) { moved_ += count < resid() ? count : resid(); }

  private:
    std::uint64_t offset_ = 0;
    IoDirection direction_ = IoDirection::Read;
    std::span<std::byte> buffer_;
    std::size_t moved_ = 0;
};

} // namespace tavrel::kernel
