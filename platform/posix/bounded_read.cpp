/*
 * Opens a path once and bases every later decision on that descriptor: type and size come from
 * fstat, then a loop reads into a buffer that starts just above the reported size and can grow to
 * one byte past the bound. Bytes are handed back only for a whole file, while status stays filled
 * in for outcomes settled after fstat.
 */
#include "platform/posix/bounded_read.h"

#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tavrel {

namespace {

BoundedRead failed(BoundedRead result, const char* step, int error) {
    result.outcome = BoundedRead::Outcome::Failed;
    result.error = std::string(step) + ": " + std::generic_category().message(error);
    return result;
}

} // namespace

BoundedRead readRegularFile(const std::string& path, std::size_t maxSize, LinkPolicy links) {
    BoundedRead result;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal at the path from becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == LinkPolicy::DoNotFollow) {
        flags |= O_NOFOLLOW;
    }
    UniqueFd file(::open(path.c_str(), flags));
    if (!file) {
        // O_NOFOLLOW turns a link as the last component into ELOOP; under Follow the same error
        // means too many links and counts as a failure.
        if (errno == ENOENT || (errno == ELOOP && links == LinkPolicy::DoNotFollow)) {
            result.outcome = BoundedRead::Outcome::Missing;
            return result;
        }
        return failed(std::move(result), "opening", errno);
    }
    if (::fstat(file.get(), &result.status) != 0) {
        return failed(std::move(result), "stat", errno);
    }
    if (!S_ISREG(result.status.st_mode)) {
        result.outcome = BoundedRead::Outcome::NotRegular;
        return result;
    }
    if (static_cast<std::uint64_t>(result.status.st_size) > maxSize) {
        result.outcome = BoundedRead::Outcome::TooLarge;
        return result;
    }
    // The file may grow while we read: room for one byte beyond the bound notices it.
    std::vector<std::uint8_t>& bytes = result.bytes;
    // With a reported size of 5 and a bound of 99 this gives 6 bytes: after five are read, one is
    // still free, so the next read can return 0 and end the loop without growing.
    bytes.resize(std::min(static_cast<std::size_t>(result.status.st_size), maxSize) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (size > maxSize) {
                bytes.clear();
                result.outcome = BoundedRead::Outcome::TooLarge;
                return result;
            }
            // Doubling stops at the bound plus one: for a bound of 99, a start of 6 goes 12, 24,
            // 48, 96, 100.
            bytes.resize(std::min(bytes.size() * 2, maxSize + 1));
        }
        const ssize_t count = ::read(file.get(), bytes.data() + size, bytes.size() - size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            bytes.clear();
            return failed(std::move(result), "reading", errno);
        }
        if (count == 0) {
            break;
        }
        size += static_cast<std::size_t>(count);
    }
    bytes.resize(size);
    result.outcome = BoundedRead::Outcome::Read;
    return result;
}

} // namespace tavrel
