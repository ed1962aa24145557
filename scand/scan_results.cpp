/*
 * Holds results in a map by uid and scan id, beside a list of the same keys in storing order; each
 * map entry keeps its list position, so both change together under the lock.
 */
#include "scand/scan_results.h"

namespace tavrel::scand {

ScanResultStore::ScanResultStore(Clock clock) : clock_(std::move(clock)) {}

void ScanResultStore::eraseLocked(std::map<Key, Entry>::iterator entry) {
    // The list node goes first, as its iterator lives in the map entry.
    oldestFirst_.erase(entry->second.age);
    results_.erase(entry);
}

void ScanResultStore::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
    while (!oldestFirst_.empty()) {
        const auto oldest = results_.find(oldestFirst_.front());
        // With 4097 fresh results the front one is dropped, then 4096 passes and the loop ends.
        if (now - oldest->second.stored < kResultLifetime && results_.size() <= kMaxResults) {
            return;
        }
        eraseLocked(oldest);
    }
}

void ScanResultStore::store(uid_t uid, const std::string& scanId, pl::Dictionary result) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    Key key{uid, scanId};
    // Without this, emplace would keep the old result.
    if (const auto existing = results_.find(key); existing != results_.end()) {
        eraseLocked(existing);
    }
    oldestFirst_.push_back(key);
    results_.emplace(std::move(key), Entry{std::move(result), now, std::prev(oldestFirst_.end())});
    dropExpiredLocked(now);
}

std::optional<pl::Dictionary> ScanResultStore::take(uid_t uid, const std::string& scanId) {
    std::lock_guard lock(mutex_);
    // Expiry also runs here, since no store may have come meanwhile.
    dropExpiredLocked(clock_());
    const auto entry = results_.find(Key{uid, scanId});
    if (entry == results_.end()) {
        return std::nullopt;
    }
    pl::Dictionary result = std::move(entry->second.result);
    eraseLocked(entry);
    return result;
}

std::size_t ScanResultStore::size() const {
    std::lock_guard lock(mutex_);
    return results_.size();
}

} // namespace tavrel::scand
