// The Linux platform table of the protocol engine: the wall clock through the system-call
// table, FNV-1a hashing, and the disk cache file in the application data directory.
//
// The cache file outlives the process and sits in a directory other programs may reach, so it
// is used only when it is a regular file of the effective user that nobody else can write, and
// only while this process holds an exclusive lock on it: a second daemon runs memory-only
// rather than writing the same file.
//
// The file is read and written with pread and pwrite, not through a mapping: every lookup of a
// new address reads one set and stores one entry at a hashed, so random, place in the file, and
// through a mapping each of those is a page fault (the store a second one, and again whenever
// write-back has cleaned the page), which costs far more than the system call. For the same
// reason the kernel is told not to read ahead.

#include "livelookup/lib/nqx2/nqx2_platform_linux.h"

#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct NQX2_OEM_FILE {
    std::uint64_t length;
    int fd; // kept open for the lock's life
};

namespace {

constexpr std::uint64_t FNV64_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV64_PRIME = 0x100000001b3ULL;
constexpr std::uint32_t FNV32_OFFSET_BASIS = 0x811c9dc5u;
constexpr std::uint32_t FNV32_PRIME = 0x01000193u;
constexpr std::size_t DIRECTORY_BUFFER_SIZE = 1024;

unsigned char lower_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

void linux_time(std::uint32_t* seconds, std::uint32_t* microseconds) {
    timeval now{};
    if (mock_gettimeofday(&now, nullptr) != 0) {
        now = {};
    }
    *seconds = static_cast<std::uint32_t>(now.tv_sec);
    *microseconds = static_cast<std::uint32_t>(now.tv_usec);
}

std::uint32_t hash32_init() {
    return FNV32_OFFSET_BASIS;
}

std::uint32_t hash32_update(std::uint32_t state, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < length; ++at) {
        state ^= lower_ascii(bytes[at]);
        state *= FNV32_PRIME;
    }
    return state;
}

std::uint64_t hash64_init() {
    return FNV64_OFFSET_BASIS;
}

std::uint64_t hash64_update(std::uint64_t state, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < length; ++at) {
        state ^= lower_ascii(bytes[at]);
        state *= FNV64_PRIME;
    }
    return state;
}

bool cache_path(const char* name, std::string* path) {
    char directory[DIRECTORY_BUFFER_SIZE];
    NQX2_ATTRIBUTE_RECORD record{NQX2_ATTRIBUTE_APP_DATA_DIRECTORY, directory, sizeof directory, 0,
                                 nullptr};
    if (nqx2_get_attribute(&record) != NQX2_OK || record.value_length == 0) {
        nqx2_log(1, "Failed to open NQX cache file '%s': %s", name,
                 "no application data directory");
        return false;
    }
    path->assign(directory, record.value_length);
    if (path->back() != '/') {
        path->push_back('/');
    }
    path->append(name);
    return true;
}

// Why an opened file may not serve as the cache, or null when it may.
const char* refusal_reason(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_uid != geteuid()) {
        return "owned by another user";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by other users";
    }
    return nullptr;
}

NQX2_OEM_FILE* linux_file_open(const char* name, std::uint32_t size) {
    std::string path;
    if (!cache_path(name, &path)) {
        return nullptr;
    }
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        nqx2_log(1, "Failed to open NQX cache file '%s': %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        nqx2_log(1, "Failed to fstat(%d) NQX cache file '%s': %s", fd, path.c_str(),
                 std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (const char* reason = refusal_reason(status); reason != nullptr) {
        nqx2_log(1, "Refusing NQX cache file '%s': %s", path.c_str(), reason);
        close(fd);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        nqx2_log(1, "NQX cache file '%s' is in use by another process: %s", path.c_str(),
                 std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (static_cast<std::uint64_t>(status.st_size) < size && ftruncate(fd, size) != 0) {
        nqx2_log(1, "Failed to truncate NQX cache file '%s' to %u bytes: %s", path.c_str(), size,
                 std::strerror(errno));
        close(fd);
        return nullptr;
    }
    // Advice only: a kernel that ignores it reads ahead, which is slower but no less correct.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    auto* file = new (std::nothrow) NQX2_OEM_FILE{size, fd};
    if (file == nullptr) {
        nqx2_log(1, "Failed to allocate memory for NQX cache file '%s'", path.c_str());
        close(fd);
        return nullptr;
    }
    return file;
}

bool within(const NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length) {
    return std::uint64_t{offset} + length <= file->length;
}

std::uint32_t linux_file_read(NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length,
                              void* buffer) {
    if (file == nullptr) {
        nqx2_log(1, "nqx2_oem_readfile called with a NULL file pointer");
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    if (!within(file, offset, length)) {
        nqx2_log(1, "Attempt to read outside cache file bounds: offset %u + length %u > limit %llu",
                 offset, length, static_cast<unsigned long long>(file->length));
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    auto* into = static_cast<char*>(buffer);
    std::uint32_t done = 0;
    while (done < length) {
        const ssize_t got = pread(file->fd, into + done, length - done, off_t{offset} + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
        }
        if (got == 0) {
            // Cut short by somebody else: what is missing reads as never written.
            std::memset(into + done, 0, length - done);
            break;
        }
        done += static_cast<std::uint32_t>(got);
    }
    return NQX2_OK;
}

std::uint32_t linux_file_write(NQX2_OEM_FILE* file, std::uint32_t offset, std::uint32_t length,
                               const void* buffer) {
    if (file == nullptr) {
        nqx2_log(1, "nqx2_oem_writefile called with a NULL file pointer");
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    if (!within(file, offset, length)) {
        nqx2_log(1,
                 "Attempt to write outside cache file bounds: offset %u + length %u > limit %llu",
                 offset, length, static_cast<unsigned long long>(file->length));
        return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    }
    const auto* from = static_cast<const char*>(buffer);
    std::uint32_t done = 0;
    while (done < length) {
        const ssize_t put = pwrite(file->fd, from + done, length - done, off_t{offset} + done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
        }
        done += static_cast<std::uint32_t>(put);
    }
    return NQX2_OK;
}

void linux_file_close(NQX2_OEM_FILE* file) {
    if (file == nullptr) {
        return;
    }
    close(file->fd); // releases the lock
    delete file;
}

std::uint64_t linux_file_size(NQX2_OEM_FILE* file) {
    return file != nullptr ? file->length : 0;
}

const NQX2_OEM_OPTIONAL linux_table = {
    NQX2_OEM_OPTIONAL_VERSION,
    linux_time,
    linux_file_open,
    linux_file_read,
    linux_file_write,
    linux_file_close,
    linux_file_size,
    hash32_init,
    hash32_update,
    hash64_init,
    hash64_update,
};

} // namespace

const NQX2_OEM_OPTIONAL* nqx2_oem_get_oem_optional() {
    return &linux_table;
}
