// The scan server's pid file "/var/run/com.tavrel.kvq.pid": created 0600, held open and locked
// (flock, exclusive) for the life of the process, so that a second instance stops at the lock;
// it holds the process id as "%d\n". Removed when the server stops.
//
// Not for: finding the server from other programs (they use its sockets). Threads: main thread.
#pragma once

#include "platform/posix/unique_fd.h"

#include <string>
#include <string_view>

namespace tavrel::scanserver {

inline constexpr std::string_view kScanServerPidFile = "/var/run/com.tavrel.kvq.pid";

class PidFile {
  public:
    // Opens, locks and writes the file at the machine path; false with errno set and *error
    // holding the cause ("flock failed: ..." when another instance holds it).
    bool acquire(const std::string& path, std::string* error);
    // Closes and deletes the file (only the one this object locked).
    void release();
    ~PidFile() { release(); }

  private:
    std::string path_;
    UniqueFd descriptor_;
};

} // namespace tavrel::scanserver
