// Writes all of a buffer to a descriptor, going on after partial writes and interruptions.
// Not for: non-blocking descriptors (EAGAIN ends the write as a failure).
#pragma once

#include <string_view>

namespace tavrel {

// True when every byte was written; false with errno set by the failing write (0 bytes written
// leaves errno as it was).
bool writeAll(int fd, std::string_view bytes);

} // namespace tavrel
