/*
 * Takes the pid file and, on failure, picks the log line by errno: EWOULDBLOCK for a lock held
 * elsewhere, any other cause as a failed open.
 */
#include "web/daemon/pid_file.h"

#include "web/daemon/webd_log.h"

#include <cerrno>
#include <cstring>

namespace tavrel::web {

bool getPidFile(const std::string& path, PidFile& pidFile) {
    std::string error;
    if (pidFile.acquire(path, &error)) {
        return true;
    }
    // Saved first, since logging may change errno.
    const int cause = errno;
    if (cause == EWOULDBLOCK) {
        webd_log(log::Level::Error, "flock failed on '%s': %s", path.c_str(), std::strerror(cause));
    } else {
        webd_log(log::Level::Error, "Failed to open lockfile '%s': %s", path.c_str(),
                 std::strerror(cause));
    }
    return false;
}

} // namespace tavrel::web
