#include "platform/security/keychain_watcher.h"

#include "platform/paths/paths.h"
#include "platform/security/keychain_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::security {

struct KeychainWatcher::Watched {
    std::string path;
    std::string name; // within its folder
    int watchDescriptor = -1;
    std::shared_ptr<Keychain> keychain;
    std::map<std::uint64_t, detail::StoredItem> items; // as last read
    bool changed = false;
};

namespace {

// What a file replaced by rename, written in place or removed looks like in its folder.
constexpr std::uint32_t kFolderEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;

// The items of the keychain at `path`: none when it does not exist; nullopt when it cannot be
// read as a keychain now.
std::optional<std::map<std::uint64_t, detail::StoredItem>> readItems(const std::string& path) {
    detail::KeychainContents contents;
    const KeychainStatus status = detail::readContents(path, &contents);
    if (status == KeychainStatus::NoSuchKeychain) {
        return std::map<std::uint64_t, detail::StoredItem>{};
    }
    if (status != KeychainStatus::Success) {
        return std::nullopt;
    }
    std::map<std::uint64_t, detail::StoredItem> items;
    for (detail::StoredItem& item : contents.items) {
        const std::uint64_t itemId = item.itemId;
        items.emplace(itemId, std::move(item));
    }
    return items;
}

bool ensureFolder(const std::string& folder, std::string* error) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0) {
        return true;
    }
    return paths::ensureDirectory(folder, 0, 0, 0755, error) != paths::CreateResult::Failed;
}

} // namespace

std::unique_ptr<KeychainWatcher> KeychainWatcher::start(RunLoop& loop,
                                                        const std::vector<std::string>& paths,
                                                        Callback callback, std::string* error) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
        *error = std::string("inotify: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<KeychainWatcher> watcher(
        new KeychainWatcher(std::move(inotify), std::move(callback)));
    for (const std::string& path : paths) {
        const std::filesystem::path file(path);
        const std::string folder = file.parent_path().string();
        if (!ensureFolder(folder, error)) {
            return nullptr;
        }
        auto watched = std::make_unique<Watched>();
        watched->path = path;
        watched->name = file.filename().string();
        watched->keychain = Keychain::open(path);
        watched->watchDescriptor =
            ::inotify_add_watch(watcher->inotify_.get(), folder.c_str(), kFolderEvents);
        if (watched->watchDescriptor < 0) {
            *error = "watching " + folder + ": " + std::strerror(errno);
            return nullptr;
        }
        watched->items = readItems(path).value_or(std::map<std::uint64_t, detail::StoredItem>{});
        watcher->watched_.push_back(std::move(watched));
    }
    KeychainWatcher* self = watcher.get();
    watcher->source_ = loop.watchFd(watcher->inotify_.get(), IoEvents::Readable,
                                    [self](IoEvents) { self->onReadable(); });
    return watcher;
}

KeychainWatcher::KeychainWatcher(UniqueFd inotify, Callback callback)
    : inotify_(std::move(inotify)), callback_(std::move(callback)) {}

KeychainWatcher::~KeychainWatcher() {
    // The source goes before the descriptor it watches.
    source_.remove();
}

void KeychainWatcher::onReadable() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    while (true) {
        const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            break; // EAGAIN: drained
        }
        std::size_t offset = 0;
        while (offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(length)) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const std::size_t total = sizeof event + event.len;
            if (offset + total > static_cast<std::size_t>(length)) {
                break;
            }
            // The name is NUL-padded to its field's length.
            const char* name = buffer + offset + sizeof event;
            const std::string_view eventName(name, event.len > 0 ? ::strnlen(name, event.len) : 0);
            for (const std::unique_ptr<Watched>& watched : watched_) {
                if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                    (event.wd == watched->watchDescriptor && eventName == watched->name)) {
                    watched->changed = true;
                }
            }
            offset += total;
        }
    }
    for (const std::unique_ptr<Watched>& watched : watched_) {
        if (watched->changed) {
            watched->changed = false;
            rescan(*watched);
        }
    }
}

void KeychainWatcher::rescan(Watched& watched) {
    std::optional<std::map<std::uint64_t, detail::StoredItem>> now = readItems(watched.path);
    if (!now) {
        return;
    }
    std::vector<KeychainEvent> events;
    for (const auto& [itemId, before] : watched.items) {
        auto after = now->find(itemId);
        if (after == now->end()) {
            events.push_back({KeychainEventKind::Delete, KeychainItem(watched.keychain, itemId)});
        } else if (!(after->second == before)) {
            events.push_back({KeychainEventKind::Update, KeychainItem(watched.keychain, itemId)});
        }
    }
    watched.items = std::move(*now);
    for (const KeychainEvent& event : events) {
        callback_(event);
    }
}

} // namespace tavrel::security
