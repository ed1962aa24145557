#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <atomic>
#include <sched.h>

std::uint32_t pmv_spinlock_count_max = 1000000;

namespace {

std::uint64_t owner_identity() {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(pmv_get_tid()));
}

} // namespace

int pmv_spinlock_take(std::uint64_t* lock) {
    const std::uint64_t self = owner_identity();
    std::atomic_ref<std::uint64_t> word(*lock);
    for (std::uint32_t attempt = 0; attempt < pmv_spinlock_count_max; ++attempt) {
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

void pmv_spinlock_give(std::uint64_t* lock) {
    const std::uint64_t self = owner_identity();
    std::atomic_ref<std::uint64_t> word(*lock);
    const std::uint64_t holder = word.load(std::memory_order_relaxed);
    if (holder != self) {
        PMV_FATAL(
            PMV_LOG_NO_ID, "pmv_spinlock_give: Lock %p is held by thread %lld, not our tid %lld",
            static_cast<void*>(lock), static_cast<long long>(holder), static_cast<long long>(self));
    }
    word.store(0, std::memory_order_release);
}
