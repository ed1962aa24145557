// ZTKSHBuffer: a linear byte buffer between a producer that writes into its free tail and a
// consumer that reads from its front. Unread bytes are [offset, length), free space is
// [length, size); the space before offset is reused only once the buffer is read empty (no
// compaction, so a partly written block keeps its place until it is gone).
// Threads: one at a time. Not for: rings or growth (its size is fixed at creation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel::web {

class ZTKSHBuffer {
  public:
    static constexpr std::size_t kDefaultLength = 4096;

    explicit ZTKSHBuffer(std::size_t length = kDefaultLength);

    // The first unread byte and the count of unread bytes.
    std::size_t readBuf(const char** bytes) const;
    // Consumes `count` unread bytes (at most as many as there are); read empty, the buffer
    // starts again at the front.
    void bytesRead(std::size_t count);
    // The free space and its size.
    std::size_t writeBuf(char** space);
    // Accounts `count` bytes written into the free space (at most its size).
    void bytesWritten(std::size_t count);

    std::size_t unreadCount() const { return length_ - offset_; }
    std::size_t freeCount() const { return bufLength_ - length_; }

  private:
    std::unique_ptr<char[]> buf_;
    std::size_t bufLength_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};

} // namespace tavrel::web
