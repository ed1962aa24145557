/*
 * Repeats write or read until the requested count has moved, stepping past partial transfers and
 * retrying after EINTR. A failure does not tell how many bytes had already moved.
 */
#include "platform/posix/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace tavrel {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written counts as failure too, since looping on without progress might never
        // end.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool writeAll(int fd, const void* bytes, std::size_t size) {
    return writeAll(fd, std::string_view(static_cast<const char*>(bytes), size));
}

bool readExactly(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // Asks only for what is missing: with 7 wanted and 2 then 4 received, the last read takes
        // 1 byte and leaves the rest in the descriptor.
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace tavrel
