/*
 * Counts the references behind object ids in two tables. Exporting an object again raises its
 * count under the same id, and release lowers it by a given number. On the import side, acquire
 * tallies arrivals of an id until dropped hands back the total.
 */
#include "platform/ipc/object_table.h"

namespace tavrel::ipc {

std::uint64_t ExportTable::exportObject(const std::shared_ptr<DistantObject>& object) {
    const auto known = byObject_.find(object.get());
    if (known != byObject_.end()) {
        ++byId_[known->second].references;
        return known->second;
    }
    // The counter only goes up, so an object exported again after its release gets a fresh id.
    const std::uint64_t id = nextId_++;
    byId_.emplace(id, Entry{object, 1});
    byObject_.emplace(object.get(), id);
    return id;
}

std::shared_ptr<DistantObject> ExportTable::find(std::uint64_t id) const {
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second.object;
}

std::shared_ptr<DistantObject> ExportTable::release(std::uint64_t id, std::uint64_t count) {
    const auto found = byId_.find(id);
    if (found == byId_.end()) {
        return nullptr;
    }
    // A count of 3 against 2 references removes the entry, so the unsigned subtraction cannot
    // wrap.
    if (found->second.references > count) {
        found->second.references -= count;
        return nullptr;
    }
    // Moved out first: the pointer is still needed as byObject_'s key, and the caller may hold the
    // last reference.
    std::shared_ptr<DistantObject> object = std::move(found->second.object);
    byObject_.erase(object.get());
    byId_.erase(found);
    return object;
}

std::vector<std::shared_ptr<DistantObject>> ExportTable::clear() {
    std::vector<std::shared_ptr<DistantObject>> objects;
    objects.reserve(byId_.size());
    for (auto& [id, entry] : byId_) {
        objects.push_back(std::move(entry.object));
    }
    byId_.clear();
    byObject_.clear();
    return objects;
}

std::shared_ptr<Proxy> ImportTable::acquire(std::uint64_t id) {
    Entry& entry = byId_[id];
    ++entry.received;
    // Null for a new id or an expired proxy; the arrival is counted either way.
    return entry.proxy.lock();
}

void ImportTable::adopt(std::uint64_t id, const std::shared_ptr<Proxy>& proxy) {
    byId_[id].proxy = proxy;
}

std::uint64_t ImportTable::dropped(std::uint64_t id) {
    const auto found = byId_.find(id);
    // If adopt has already stored a newer live proxy, that one keeps the whole tally.
    if (found == byId_.end() || !found->second.proxy.expired()) {
        return 0;
    }
    const std::uint64_t references = found->second.received;
    byId_.erase(found);
    return references;
}

} // namespace tavrel::ipc
