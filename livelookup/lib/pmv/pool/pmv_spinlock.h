// The pmv spinlock: one 64-bit word holding the owner's thread id (0 when free). Not recursive:
// a thread that already holds it is told so at once instead of deadlocking. It yields between
// attempts and gives up after pmv_spinlock_count_max attempts rather than blocking forever.
// Used by locked pools and by the lookup service on a word of its own.
//
// Threads: any thread; the word may be shared by threads of one process.
#pragma once

#include <cstdint>

inline constexpr int PMV_SPINLOCK_NOT_TAKEN = 0;
inline constexpr int PMV_SPINLOCK_TAKEN = 1;
inline constexpr int PMV_SPINLOCK_ALREADY_HELD = 2;

extern std::uint32_t pmv_spinlock_count_max;

int pmv_spinlock_take(std::uint64_t* lock);
// Giving a lock that the caller does not hold ends the process.
void pmv_spinlock_give(std::uint64_t* lock);
