// The pmv spinlock: one 64-bit word holding the owner's thread id (0 when free). Not recursive:
// a thread that already holds it is told so at once instead of deadlocking. It yields between
// attempts and gives up after pmv_spinlock_count_max attempts rather than blocking forever.
// Used by locked pools and by the lookup service on a word of its own.
//
// Threads: any thread; the word may be shared by threads of one process.
#pragma once

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <atomic>
#include <cstdint>

inline constexpr int PMV_SPINLOCK_NOT_TAKEN = 0;
inline constexpr int PMV_SPINLOCK_TAKEN = 1;
inline constexpr int PMV_SPINLOCK_ALREADY_HELD = 2;

extern std::uint32_t pmv_spinlock_count_max;

// The contended and failing paths; the first attempt and the give are inline below.
int pmv_spinlock_take_contended(std::uint64_t* lock, std::uint64_t self);
[[noreturn]] void pmv_spinlock_give_not_held(std::uint64_t* lock, std::uint64_t holder,
                                             std::uint64_t self);

inline std::uint64_t pmv_spinlock_owner_identity() {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(pmv_get_tid()));
}

inline int pmv_spinlock_take(std::uint64_t* lock) {
    const std::uint64_t self = pmv_spinlock_owner_identity();
    std::uint64_t holder = 0;
    if (std::atomic_ref<std::uint64_t>(*lock).compare_exchange_strong(
            holder, self, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
        return PMV_SPINLOCK_TAKEN;
    }
    return pmv_spinlock_take_contended(lock, self);
}

// Giving a lock that the caller does not hold ends the process. Only the holder (or
// pmv_pool_override_locked, for a holder known dead) ever clears the word, so the check and the
// release need not be one atomic step.
inline void pmv_spinlock_give(std::uint64_t* lock) {
    const std::uint64_t self = pmv_spinlock_owner_identity();
    std::atomic_ref<std::uint64_t> word(*lock);
    const std::uint64_t holder = word.load(std::memory_order_relaxed);
    if (holder != self) [[unlikely]] {
        pmv_spinlock_give_not_held(lock, holder, self);
    }
    word.store(0, std::memory_order_release);
}
