/*
 * Turns inotify events on folders into callbacks for the listed files that changed. start() adds a
 * watch for each file's folder and puts the inotify descriptor on the loop; onReadable() then
 * drains it, marks the matching entries and calls back with their positions. Entries are kept in
 * the order of the paths given to start(), which is what makes a position the index the owner
 * expects.
 */
#include "platform/runloop/file_watch.h"

#include "platform/runloop/inotify_events.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace tavrel {
namespace {

// What a file replaced by rename, written in place or removed looks like in its folder.
constexpr std::uint32_t kFolderEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;

} // namespace

std::unique_ptr<FileWatch> FileWatch::start(RunLoop& loop, const std::vector<std::string>& paths,
                                            Callback callback, std::string* error) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        *error = std::string("inotify: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<FileWatch> watch(new FileWatch(std::move(inotify), std::move(callback)));
    for (const std::string& path : paths) {
        const std::filesystem::path file(path);
        // /etc/app/keys.json gives the folder /etc/app and the name keys.json.
        const std::string folder = file.parent_path().string();
        Watched watched;
        watched.name = file.filename().string();
        // The kernel answers the same descriptor for a folder watched twice.
        watched.watchDescriptor =
            ::inotify_add_watch(watch->inotify_.get(), folder.c_str(), kFolderEvents);
        if (watched.watchDescriptor < 0) {
            *error = "watching " + folder + ": " + std::strerror(errno);
            // Destroying the half-made watch closes the inotify descriptor, which drops the folder
            // watches already added.
            return nullptr;
        }
        watch->watched_.push_back(std::move(watched));
    }
    FileWatch* self = watch.get();
    watch->source_ = loop.watchFd(watch->inotify_.get(), IoEvents::Readable,
                                  [self](IoEvents) { self->onReadable(); });
    return watch;
}

FileWatch::FileWatch(UniqueFd inotify, Callback callback)
    : inotify_(std::move(inotify)), callback_(std::move(callback)) {}

FileWatch::~FileWatch() {
    affinity_.check();
    // The source goes before the descriptor it watches.
    source_.remove();
}

void FileWatch::onReadable() {
    affinity_.check();
    readInotifyEvents(inotify_.get(), [this](const inotify_event& event, std::string_view name) {
        for (Watched& watched : watched_) {
            // The overflow event carries no folder's descriptor, so it is tested apart and marks
            // each entry.
            if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                (event.wd == watched.watchDescriptor && name == watched.name)) {
                watched.changed = true;
            }
        }
    });
    for (std::size_t index = 0; index < watched_.size(); ++index) {
        if (watched_[index].changed) {
            // Cleared first, so that a nested run of the loop does not report the same change
            // again. The callback must not destroy the watch: watched_ is read after it.
            watched_[index].changed = false;
            callback_(index);
        }
    }
}

} // namespace tavrel
