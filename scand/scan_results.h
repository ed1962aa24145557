// The results a pool holds until their requesters fetch them. A result is stored under the
// kernel-verified uid of the connection that asked for the scan together with the scan id, and
// only a caller of that uid can fetch it, once. Results nobody fetches do not stay for the
// daemon's life: those older than kResultLifetime are dropped, and beyond kMaxResults the oldest
// go first.
//
// Not for: posting the result notification (the pool does, after store()).
// Threads: any; every operation holds the store's lock.
#pragma once

#include "platform/plist/value.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace tavrel::scand {

inline constexpr std::chrono::minutes kResultLifetime{5};
inline constexpr std::size_t kMaxResults = 4096;

class ScanResultStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ScanResultStore(Clock clock = &std::chrono::steady_clock::now);

    // A later result with the same uid and id replaces an unfetched one.
    void store(uid_t uid, const std::string& scanId, pl::Dictionary result);
    // The result, removed; nullopt when there is none for this uid and id.
    std::optional<pl::Dictionary> take(uid_t uid, const std::string& scanId);
    std::size_t size() const;

  private:
    using Key = std::pair<uid_t, std::string>;
    struct Entry {
        pl::Dictionary result;
        std::chrono::steady_clock::time_point stored;
        std::list<Key>::iterator age;
    };
    void dropExpiredLocked(std::chrono::steady_clock::time_point now);
    void eraseLocked(std::map<Key, Entry>::iterator entry);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> results_;
    std::list<Key> oldestFirst_;
};

} // namespace tavrel::scand
