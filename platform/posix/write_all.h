// Writes all of a buffer to a descriptor, and reads a buffer's worth from one, going on after
// partial transfers and interruptions.
// Not for: non-blocking descriptors (EAGAIN ends the transfer as a failure).
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel {

// True when every byte was written; false with errno set by the failing write (0 bytes written
// leaves errno as it was).
bool writeAll(int fd, std::string_view bytes);
bool writeAll(int fd, const void* bytes, std::size_t size);

// True when `size` bytes were read into `buffer`; false at the end of the input before that
// (errno as it was) or with errno set by the failing read.
bool readExactly(int fd, void* buffer, std::size_t size);

} // namespace tavrel
