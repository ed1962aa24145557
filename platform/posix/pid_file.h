// A daemon's pid file: created 0600 (no link, nothing but a regular file), held open and locked
// (flock, exclusive) for the life of the process, so that a second instance stops at the lock;
// it holds the process id as "%d\n". Removed when the daemon stops.
//
// Not for: finding a daemon from other programs (they use its sockets). Threads: main thread.
#pragma once

#include "platform/posix/unique_fd.h"

#include <string>

namespace tavrel {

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

} // namespace tavrel
