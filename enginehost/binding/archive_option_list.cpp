/*
 * Swaps, walks and copies the shared name list, the writer holding the lock exclusively and the
 * readers sharing it.
 */
#include "enginehost/binding/archive_option_list.h"

#include <mutex>

namespace tavrel::enginebinding {

void ArchiveOptionList::replace(std::forward_list<std::string> names) {
    // Declared outside the locked block, so the old nodes are freed after the lock is given up.
    std::forward_list<std::string> old;
    {
        std::unique_lock lock(lock_);
        old.swap(names_);
        names_ = std::move(names);
    }
}

// `visit` runs under the reader lock, so it must not call replace or clear.
bool ArchiveOptionList::forEach(const std::function<bool(const std::string&)>& visit) const {
    std::shared_lock lock(lock_);
    for (const std::string& name : names_) {
        if (!visit(name)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> ArchiveOptionList::names() const {
    std::shared_lock lock(lock_);
    return {names_.begin(), names_.end()};
}

} // namespace tavrel::enginebinding
