/*
 * Reads a file into a string through a replaceable table of system calls and sorts failures into
 * missing, unreadable and too large. The descriptor is closed on each path after a successful
 * open, and content is left empty unless the status is Ok.
 */
#include "outside/orvex/engine/file_reading.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orvex {

namespace {

constexpr int32_t kReadChunk = 64 * 1024;

} // namespace

ReadStatus readWholeFile(const FileCalls& calls, const std::string& path, std::size_t limit,
                         std::string* content) {
    content->clear();
    // Keeps an old ENOENT from making a failed open look like a missing file if the call sets no
    // error itself.
    errno = 0;
    const int descriptor = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Missing : ReadStatus::Unreadable;
    }
    ReadStatus status = ReadStatus::Ok;
    // Rejects an oversized file before reading it. Without lseek, or if the file grows meanwhile,
    // the check inside the loop applies; exactly limit bytes are allowed.
    if (calls.lseek != nullptr) {
        const int64_t size = calls.lseek(descriptor, 0, SEEK_END);
        if (size < 0 || calls.lseek(descriptor, 0, SEEK_SET) != 0) {
            status = ReadStatus::Unreadable;
        } else if (static_cast<uint64_t>(size) > limit) {
            status = ReadStatus::TooLarge;
        }
    }
    while (status == ReadStatus::Ok) {
        const std::size_t offset = content->size();
        content->resize(offset + kReadChunk);
        const int32_t count = calls.read(descriptor, content->data() + offset, kReadChunk);
        if (count < 0) {
            status = ReadStatus::Unreadable;
            break;
        }
        content->resize(offset + static_cast<std::size_t>(count));
        if (count == 0) {
            break;
        }
        if (content->size() > limit) {
            status = ReadStatus::TooLarge;
        }
    }
    calls.close(descriptor);
    if (status != ReadStatus::Ok) {
        content->clear();
    }
    return status;
}

} // namespace orvex
