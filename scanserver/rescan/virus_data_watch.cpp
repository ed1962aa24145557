#include "scanserver/rescan/virus_data_watch.h"

#include "platform/runloop/inotify_events.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace tavrel::rescan {
namespace {

// Inside a watched folder: anything that changes what the engine would load.
constexpr std::uint32_t kContentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR;
// In the parent: the folder's own entry made, replaced, removed or changed.
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
// The watched folder itself went away or moved: its watch no longer follows the path.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

} // namespace

std::unique_ptr<VirusDataWatch> VirusDataWatch::start(RunLoop& loop,
                                                      const std::vector<std::string>& folders,
                                                      Callback callback, std::string* error) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        *error = std::string("inotify: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<VirusDataWatch> watch(
        new VirusDataWatch(std::move(inotify), std::move(callback)));
    for (const std::string& path : folders) {
        const std::filesystem::path folderPath(path);
        Folder folder;
        folder.path = path;
        folder.name = folderPath.filename().string();
        const std::string parent = folderPath.parent_path().string();
        folder.parentWatch =
            ::inotify_add_watch(watch->inotify_.get(), parent.c_str(), kEntryEvents);
        if (folder.parentWatch < 0) {
            *error = "watching " + parent + ": " + std::strerror(errno);
            return nullptr;
        }
        watch->arm(folder);
        watch->folders_.push_back(std::move(folder));
    }
    VirusDataWatch* self = watch.get();
    watch->source_ = loop.watchFd(watch->inotify_.get(), IoEvents::Readable,
                                  [self](IoEvents) { self->onReadable(); });
    return watch;
}

VirusDataWatch::VirusDataWatch(UniqueFd inotify, Callback callback)
    : inotify_(std::move(inotify)), callback_(std::move(callback)) {}

VirusDataWatch::~VirusDataWatch() {
    // The source goes before the descriptor it watches.
    source_.remove();
}

void VirusDataWatch::arm(Folder& folder) {
    // A watch on an inode that left the path follows that inode, not the path: drop it first.
    // (The kernel answers the same descriptor when the path still leads to the same folder.)
    if (folder.contentsWatch >= 0) {
        ::inotify_rm_watch(inotify_.get(), folder.contentsWatch);
    }
    folder.contentsWatch = ::inotify_add_watch(inotify_.get(), folder.path.c_str(), kContentEvents);
}

void VirusDataWatch::onReadable() {
    std::vector<bool> rearm(folders_.size(), false);
    readInotifyEvents(inotify_.get(), [&](const inotify_event& event, std::string_view entry) {
        const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
        for (std::size_t index = 0; index < folders_.size(); ++index) {
            Folder& folder = folders_[index];
            const bool ownEntry = event.wd == folder.parentWatch && entry == folder.name;
            const bool contents = folder.contentsWatch >= 0 && event.wd == folder.contentsWatch;
            if (overflow || ownEntry || contents) {
                folder.changed = true;
            }
            if (overflow || ownEntry || (contents && (event.mask & kFolderGone) != 0)) {
                rearm[index] = true;
            }
        }
    });
    for (std::size_t index = 0; index < folders_.size(); ++index) {
        if (rearm[index]) {
            arm(folders_[index]);
        }
        if (folders_[index].changed) {
            folders_[index].changed = false;
            callback_(index);
        }
    }
}

VirusDataRescanDelay::VirusDataRescanDelay(RunLoop& loop, std::chrono::seconds quietPeriod,
                                           std::function<void()> action)
    : loop_(loop), quietPeriod_(quietPeriod), action_(std::move(action)) {}

void VirusDataRescanDelay::changed() {
    lastReset_ = loop_.now();
    if (!timer_.isArmed()) {
        timer_ = loop_.addTimer(quietPeriod_, [this] { fired(); });
    }
}

void VirusDataRescanDelay::fired() {
    const Clock::TimePoint now = loop_.now();
    if (!lastReset_ || now - *lastReset_ >= quietPeriod_) {
        lastReset_.reset();
        timer_.cancel();
        action_();
        return;
    }
    // One second past the end of the quiet period, as the timer's first firing counts.
    timer_.setNextFire((*lastReset_ + quietPeriod_ - now) + std::chrono::seconds(1));
}

} // namespace tavrel::rescan
