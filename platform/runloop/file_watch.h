// FileWatch: tells a run loop's thread when files were replaced, written or removed, by any
// process. It watches the files' folders (inotify), so a file replaced by rename, the way atomic
// writers save, is still followed, and a file that does not exist yet is seen when it appears.
//
// Events that come together are reported once per file after the queue is drained; when the
// kernel's queue overflowed every file is reported, since any of them may have changed.
//
// For: keychain, settings and data files that other processes rewrite. Not for: what changed in
// a file (its owner reads it again), nor folders that do not exist (make them first).
//
// Threads: made, used and destroyed on the thread of the run loop it is given; the callback runs
// there.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

class FileWatch {
  public:
    // Called with the index, in the `paths` given to start(), of a file that changed.
    using Callback = std::function<void(std::size_t index)>;

    // Watches the files at `paths` (resolved); their folders must exist. nullptr with *error
    // when inotify or a folder's watch cannot be set up.
    static std::unique_ptr<FileWatch> start(RunLoop& loop, const std::vector<std::string>& paths,
                                            Callback callback, std::string* error);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

  private:
    struct Watched {
        std::string name; // within its folder
        int watchDescriptor = -1;
        bool changed = false;
    };

    FileWatch(UniqueFd inotify, Callback callback);
    void onReadable();

    ThreadAffinity affinity_;
    UniqueFd inotify_;
    Callback callback_;
    std::vector<Watched> watched_;
    FdSource source_;
};

} // namespace tavrel
