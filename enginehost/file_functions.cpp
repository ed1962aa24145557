// The engine's file functions: thin wrappers of the system calls, with the engine's 32-bit
// offset rules on the non-i variants.

#include "enginehost/engine_platform.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tavrel::engineplatform {

ssize_t readRetryingInterrupts(int descriptor, void* buffer, size_t length, ReadCall call) {
    // With ten interrupted attempts in a row the caller gets -1 with errno still EINTR. A short
    // read or end of file counts as success and is returned at once.
    ssize_t result = -1;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        result = call(descriptor, buffer, length);
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
    return result;
}

} // namespace tavrel::engineplatform

namespace {

bool fitsSigned32(off_t value) {
    return value >= 0 && value <= INT32_MAX;
}

} // namespace

extern "C" {

int VENG_stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}
int VENGi_stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}
int VENG_lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}
int VENGi_lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}
int VENG_fstat(int descriptor, struct stat* info) {
    return ::fstat(descriptor, info);
}
int VENGi_fstat(int descriptor, struct stat* info) {
    return ::fstat(descriptor, info);
}

FILE* VENG_fopen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

// The variable argument is read only under O_CREAT; without that flag the caller need not pass
// one, and fetching it would be undefined.
int VENG_open(const char* path, int flags, ...) {
    if ((flags & O_CREAT) == 0) {
        return ::open(path, flags);
    }
    va_list arguments;
    va_start(arguments, flags);
    // The engine passes the mode as a 16-bit value promoted to int.
    mode_t mode = static_cast<uint16_t>(va_arg(arguments, int));
    va_end(arguments);
    return ::open(path, flags, mode);
}

// The target is worked out before the final seek, because a position past INT32_MAX could not be
// returned. From 2147483000, an offset of 1000 gives 2147484000, above 2147483647, so the call
// fails with EINVAL and the position stays put.
int32_t VENG_lseek(int descriptor, int32_t offset, int origin) {
    off_t base = 0;
    off_t remembered = -1;
    if (origin != SEEK_SET) {
        remembered = ::lseek(descriptor, 0, SEEK_CUR);
        if (remembered < 0) {
            return -1;
        }
        base = remembered;
        if (origin != SEEK_CUR) {
            // Asking where the end lies moves the descriptor there, hence the position remembered
            // above.
            base = ::lseek(descriptor, 0, origin);
            if (base < 0) {
                return -1;
            }
        }
    }
    const int64_t target = static_cast<int64_t>(base) + offset;
    if (target < 0 || target > INT32_MAX) {
        // Finding the base moved the position for every origin but the start and the current
        // one; a refused seek must leave it where the caller had it.
        if (origin != SEEK_SET && origin != SEEK_CUR) {
            ::lseek(descriptor, remembered, SEEK_SET);
        }
        errno = EINVAL;
        return -1;
    }
    const off_t result = ::lseek(descriptor, offset, origin);
    if (result < 0 && origin != SEEK_SET && origin != SEEK_CUR) {
        // The restoring seek may set errno itself, so the reason for the first failure is kept
        // across it.
        const int saved = errno;
        ::lseek(descriptor, remembered, SEEK_SET);
        errno = saved;
    }
    return static_cast<int32_t>(result);
}

long VENGi_lseek(int descriptor, long offset, int origin) {
    return ::lseek(descriptor, static_cast<off_t>(offset), origin);
}

int32_t VENG_tell(int descriptor) {
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    // Unlike a plain cast, this refuses a position beyond 2 GiB instead of returning a truncated,
    // possibly negative number.
    if (!fitsSigned32(position)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(position);
}

long VENGi_tell(int descriptor) {
    return ::lseek(descriptor, 0, SEEK_CUR);
}

int32_t VENG_read(int descriptor, void* buffer, int32_t length) {
    if (length < 0) {
        // Converted to size_t, a negative length would become an enormous one. The accepted range
        // also ensures that the byte count fits the 32-bit result.
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(tavrel::engineplatform::readRetryingInterrupts(
        descriptor, buffer, static_cast<size_t>(length), ::read));
}

// One system call, with no retry as in VENG_read: a partial count or an EINTR failure goes
// straight to the caller.
int32_t VENG_write(int descriptor, const void* buffer, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(::write(descriptor, buffer, static_cast<size_t>(length)));
}

int VENG_close(int descriptor) {
    return ::close(descriptor);
}

int VENG_remove(const char* path) {
    return std::remove(path);
}

// Going through VENG_lseek brings its 32-bit limit along: a file longer than INT32_MAX bytes gives
// -1, and that refused seek has already put the position back.
int32_t VENG_filelength(int descriptor) {
    const int32_t position = VENG_lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    const int32_t end = VENG_lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        return -1;
    }
    // The position belongs to the open descriptor, so it must return to where the caller left it;
    // until then, a read on the same descriptor would start at the end.
    if (VENG_lseek(descriptor, position, SEEK_SET) < 0) {
        return -1;
    }
    return end;
}

// The same three steps as VENG_filelength, made with lseek directly and so without the 32-bit
// limit.
long VENGi_filelength(int descriptor) {
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    const off_t end = ::lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        return -1;
    }
    if (::lseek(descriptor, position, SEEK_SET) < 0) {
        return -1;
    }
    return end;
}

// The entry belongs to the directory stream: the caller must not free it, and a later call on the
// same stream may overwrite it.
struct dirent* VENG_readdir(DIR* directory) {
    return ::readdir(directory);
}
struct dirent* VENGi_readdir(DIR* directory) {
    return ::readdir(directory);
}

} // extern "C"
