/*
 * Empties an inotify descriptor through a 16 KiB buffer on the stack; `handle` may run many times
 * for one read, and the name it gets points into that buffer, so it must be copied to be kept.
 */
#include "platform/runloop/inotify_events.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tavrel {

void readInotifyEvents(
    int inotify,
    const std::function<void(const inotify_event& event, std::string_view name)>& handle) {
    alignas(struct inotify_event) char buffer[16 * 1024];
    while (true) {
        const ssize_t length = ::read(inotify, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        // Other errors and a length of zero end the reading in the same way, without a report.
        if (length <= 0) {
            return; // EAGAIN: drained
        }
        std::size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(length)) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const std::size_t total = sizeof event + event.len;
            if (offset + total > static_cast<std::size_t>(length)) {
                break;
            }
            // The name is NUL-padded to its field's length.
            const char* name = buffer + offset + sizeof event;
            // A 16-byte field holding a.txt gives a name of 5 characters; with len 0 the name is
            // empty.
            handle(event, std::string_view(name, event.len > 0 ? ::strnlen(name, event.len) : 0));
            offset += total;
        }
    }
}

} // namespace tavrel
