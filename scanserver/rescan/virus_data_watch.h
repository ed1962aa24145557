// VirusDataWatch: tells the scan server when the engine's virus-data folders change, and
// VirusDataRescanDelay waits for a quiet period after the last change before it acts.
//
// The watch follows each folder's contents (files created, deleted, moved in or out, written,
// attributes changed) and the folder itself in its parent (created, replaced by a rename,
// deleted, moved away, attributes changed). A folder that is deleted, moved away or replaced is
// watched again at its path, or as soon as something appears there, so an update that swaps the
// whole folder is followed; that counts as a change too. A folder missing at start is picked up
// when it appears. The parent folders must exist.
//
// Not for: what changed (the rescan looks), nor single files (platform/runloop's FileWatch).
// Threads: made, used and destroyed on the thread of the run loop given; callbacks run there.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::rescan {

class VirusDataWatch {
  public:
    // Called with the index, in `folders`, of a folder that changed; once per folder for the
    // events read together.
    using Callback = std::function<void(std::size_t index)>;

    // Watches the folders (resolved paths). nullptr with *error when inotify or a parent's watch
    // cannot be set up.
    static std::unique_ptr<VirusDataWatch> start(RunLoop& loop,
                                                 const std::vector<std::string>& folders,
                                                 Callback callback, std::string* error);
    ~VirusDataWatch();
    VirusDataWatch(const VirusDataWatch&) = delete;
    VirusDataWatch& operator=(const VirusDataWatch&) = delete;

  private:
    struct Folder {
        std::string path;
        std::string name;       // within its parent
        int parentWatch = -1;   // the parent folder, for this folder's own entry
        int contentsWatch = -1; // the folder itself; -1 while it is missing
        bool changed = false;
    };

    VirusDataWatch(UniqueFd inotify, Callback callback);
    void arm(Folder& folder);
    void onReadable();

    UniqueFd inotify_;
    Callback callback_;
    std::vector<Folder> folders_;
    FdSource source_;
};

// The quiet period: every change restarts it; when it has passed without a change the action
// runs once. At most one timer is pending; it follows the loop's clock.
class VirusDataRescanDelay {
  public:
    VirusDataRescanDelay(RunLoop& loop, std::chrono::seconds quietPeriod,
                         std::function<void()> action);
    // resetRescanTimer.
    void changed();
    bool isPending() const { return timer_.isArmed(); }

  private:
    void fired();

    RunLoop& loop_;
    std::chrono::seconds quietPeriod_;
    std::function<void()> action_;
    std::optional<Clock::TimePoint> lastReset_;
    Timer timer_;
};

} // namespace tavrel::rescan
