/*
 * Keeps a snapshot of each keychain file, a map from item id to item, and turns differences from a
 * fresh read into events. start takes the first snapshots and then sets up the file watch, which
 * reports a changed file by its index in paths; watched_ has the same order, so that index finds
 * the entry for rescan. rescan collects the events, stores the new snapshot and then calls the
 * callback.
 */
#include "platform/security/keychain_watcher.h"

#include "platform/paths/paths.h"
#include "platform/security/keychain_file.h"

#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace tavrel::security {

struct KeychainWatcher::Watched {
    std::string path;
    std::shared_ptr<Keychain> keychain;
    std::map<std::uint64_t, detail::StoredItem> items; // as last read
};

namespace {

// The items of the keychain at `path`: none when it does not exist; nullopt when it cannot be
// read as a keychain now.
std::optional<std::map<std::uint64_t, detail::StoredItem>> readItems(const std::string& path) {
    detail::KeychainContents contents;
    const KeychainStatus status = detail::readContents(path, &contents);
    // Taking a missing file as empty makes its removal show up as a Delete for each item known
    // before.
    if (status == KeychainStatus::NoSuchKeychain) {
        return std::map<std::uint64_t, detail::StoredItem>{};
    }
    if (status != KeychainStatus::Success) {
        return std::nullopt;
    }
    std::map<std::uint64_t, detail::StoredItem> items;
    // Should two items share an id, the first one stays, as emplace does not overwrite.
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
    std::unique_ptr<KeychainWatcher> watcher(new KeychainWatcher(std::move(callback)));
    for (const std::string& path : paths) {
        if (!ensureFolder(std::filesystem::path(path).parent_path().string(), error)) {
            return nullptr;
        }
        auto watched = std::make_unique<Watched>();
        watched->path = path;
        watched->keychain = Keychain::open(path);
        // An unreadable file starts from an empty snapshot, so items found by its first good read
        // count as added and give no event.
        watched->items = readItems(path).value_or(std::map<std::uint64_t, detail::StoredItem>{});
        watcher->watched_.push_back(std::move(watched));
    }
    // The raw pointer stays valid when the unique_ptr is moved. fileWatch_ is the last member and
    // so is destroyed first, while watched_ and callback_ still exist.
    KeychainWatcher* self = watcher.get();
    watcher->fileWatch_ = FileWatch::start(
        loop, paths, [self](std::size_t index) { self->rescan(*self->watched_[index]); }, error);
    if (!watcher->fileWatch_) {
        return nullptr;
    }
    return watcher;
}

KeychainWatcher::KeychainWatcher(Callback callback) : callback_(std::move(callback)) {}

KeychainWatcher::~KeychainWatcher() {
    affinity_.check();
}

void KeychainWatcher::rescan(Watched& watched) {
    affinity_.check();
    std::optional<std::map<std::uint64_t, detail::StoredItem>> now = readItems(watched.path);
    // The old snapshot is kept, since taking an unreadable file as empty would report every item
    // as deleted.
    if (!now) {
        return;
    }
    std::vector<KeychainEvent> events;
    // With items 1, 2, 3 before and 1, a changed 3, and 4 now, this yields Delete 2 and Update 3;
    // 4 only enters the snapshot.
    for (const auto& [itemId, before] : watched.items) {
        auto after = now->find(itemId);
        if (after == now->end()) {
            events.push_back({KeychainEventKind::Delete, KeychainItem(watched.keychain, itemId)});
        } else if (!(after->second == before)) {
            events.push_back({KeychainEventKind::Update, KeychainItem(watched.keychain, itemId)});
        }
    }
    // Stored before the callbacks run, so a rescan started from within one compares with the new
    // state and does not report the same changes again.
    watched.items = std::move(*now);
    for (const KeychainEvent& event : events) {
        callback_(event);
    }
}

} // namespace tavrel::security
