/*
 * Claims a pid file through an exclusive flock and keeps the descriptor, and with it the lock,
 * until release. acquire works on a local descriptor and stores it only once the checks, the lock
 * and the write have succeeded, so a failed call closes what it opened and leaves the object
 * unchanged.
 */
#include "platform/posix/pid_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

bool PidFile::acquire(const std::string& path, std::string* error) {
    // No links and nothing but a regular file: the run folder's other users cannot redirect us.
    UniqueFd descriptor(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!descriptor) {
        // Building the message may change errno, which the caller reads afterwards.
        const int cause = errno;
        *error = std::string("open ") + path + ": " + std::strerror(cause);
        errno = cause;
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = path + " is not a regular file";
        errno = EINVAL;
        return false;
    }
    // Nothing is written before the lock is held, so a refused instance leaves the holder's pid
    // intact.
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        *error = std::string("flock failed: ") + std::strerror(cause);
        errno = cause;
        return false;
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    // Truncating after the write drops an older, longer pid: "99\n" over "12345\n" reads
    // "99\n45\n" until the cut to 3 bytes. fchmod is needed because open applies its mode only to
    // a file it creates.
    if (::pwrite(descriptor.get(), text.data(), text.size(), 0) !=
            static_cast<ssize_t>(text.size()) ||
        ::ftruncate(descriptor.get(), static_cast<off_t>(text.size())) != 0 ||
        ::fchmod(descriptor.get(), 0600) != 0) {
        const int cause = errno;
        *error = std::string("writing ") + path + ": " + std::strerror(cause);
        errno = cause;
        return false;
    }
    path_ = path;
    descriptor_ = std::move(descriptor);
    return true;
}

// Unlinks while the lock is still held; closing first would let another instance lock the file and
// then lose it to this unlink.
void PidFile::release() {
    if (!descriptor_) {
        return;
    }
    ::unlink(path_.c_str());
    descriptor_.reset();
}

} // namespace tavrel
