/*
 * Slow half of the spinlock: the inline take comes here after its first exchange fails, and the
 * inline give when the word does not hold the caller's id. The take retries with a yield in
 * between until it gets the word, finds its own id there or runs out of attempts; the give ends
 * the process.
 */
#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <atomic>
#include <sched.h>

std::uint32_t pmv_spinlock_count_max = 1000000;

int pmv_spinlock_take_contended(std::uint64_t* lock, std::uint64_t self) {
    std::atomic_ref<std::uint64_t> word(*lock);
    // The inline first attempt failed; it counts as the first of pmv_spinlock_count_max.
    for (std::uint32_t attempt = 1; attempt < pmv_spinlock_count_max; ++attempt) {
        // Reset on every pass: a failed exchange overwrites it with the current owner, which the
        // check against self below reads.
        std::uint64_t holder = 0;
        if (word.compare_exchange_strong(holder, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
            return PMV_SPINLOCK_TAKEN;
        }
        if (holder == self) {
            PMVL(5, PMV_LOG_NO_ID, "pmv_spinlock_take: Spinlock %p already held by our tid %lld",
                 static_cast<void*>(lock), static_cast<long long>(self));
            return PMV_SPINLOCK_ALREADY_HELD;
        }
        sched_yield();
    }
    PMVL(2, PMV_LOG_NO_ID, "pmv_spinlock_take failed: reached pmv_spinlock_count_max (%u)",
         pmv_spinlock_count_max);
    return PMV_SPINLOCK_NOT_TAKEN;
}

void pmv_spinlock_give_not_held(std::uint64_t* lock, std::uint64_t holder, std::uint64_t self) {
    PMV_FATAL(PMV_LOG_NO_ID, "pmv_spinlock_give: Lock %p is held by thread %lld, not our tid %lld",
              static_cast<void*>(lock), static_cast<long long>(holder),
              static_cast<long long>(self));
}
