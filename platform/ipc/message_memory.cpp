#include "platform/ipc/message_memory.h"

#include "platform/ipc/frame.h"

#include <cstddef>
#include <malloc.h>
#include <mutex>

namespace tavrel::ipc {
namespace {

// The allocator's own rule, applied at once for the largest frame instead of after the first
// large free: blocks below the threshold come from the heap, and the heap is trimmed only once
// twice that much lies free at its top. The threshold is the largest the allocator accepts on a
// 64-bit system, and a whole frame fits below it.
constexpr std::size_t kHeapBlockLimit = 32 * 1024 * 1024;
constexpr std::size_t kRetainedFreeBytes = 2 * kHeapBlockLimit;
static_assert(kFrameHeaderSize + kMaxFramePayload < kHeapBlockLimit);
static_assert(kRetainedFreeBytes <= kMaxPartialFrameBytes);

} // namespace

void keepLargeMessageMemoryWarm() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Failure (another allocator, a sanitizer's) leaves the defaults: slower, not wrong.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kRetainedFreeBytes));
    });
}

} // namespace tavrel::ipc
