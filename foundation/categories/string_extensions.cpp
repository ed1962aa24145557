#include "foundation/categories/string_extensions.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

namespace tavrel::NSStringExtensions {
namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Forks so far in this process's line; a child's copy of a thread's random bytes was also its
// parent's, so a count that moved on makes the thread draw afresh.
std::atomic<unsigned> forkGeneration{0};

void countFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Kernel random bytes drawn a few UUIDs at a time: a busy proxy makes two ids per page, and one
// system call each was a visible share of its time.
class RandomBytes {
  public:
    // False when the kernel has no randomness to give at once.
    bool take(unsigned char* out, std::size_t count) {
        static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
        const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
        if (!registered || generation != generation_) {
            used_ = sizeof bytes_;
            generation_ = generation;
        }
        if (sizeof bytes_ - used_ < count) {
            if (getrandom(bytes_, sizeof bytes_, GRND_NONBLOCK) !=
                static_cast<ssize_t>(sizeof bytes_)) {
                return false;
            }
            used_ = 0;
        }
        std::memcpy(out, bytes_ + used_, count);
        // Bytes handed out are not kept: a later dump of this memory tells nothing of them.
        std::memset(bytes_ + used_, 0, count);
        used_ += count;
        return true;
    }

  private:
    unsigned char bytes_[256] = {};
    std::size_t used_ = sizeof bytes_;
    unsigned generation_ = 0;
};

} // namespace

std::string stringWithUUID(std::string_view prefix) {
    thread_local RandomBytes random;
    uuid_t uuid;
    // The same version 4 UUID as libuuid's, without its handful of calls (ids, fork checks) per
    // UUID; libuuid only when the kernel has no randomness to give at once.
    if (random.take(uuid, sizeof uuid)) {
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40); // version 4
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    } else {
        uuid_generate_random(uuid);
    }
    char text[37];
    uuid_unparse_upper(uuid, text);
    std::string prefixed;
    prefixed.reserve(prefix.size() + 36);
    prefixed.append(prefix).append(text, 36);
    return prefixed;
}

std::uint64_t unsignedLongLongValue(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size() && isWhiteSpace(text[position])) {
        ++position;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const auto digit = static_cast<std::uint64_t>(text[position] - '0');
        if (value > (kMax - digit) / 10) {
            return kMax;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace tavrel::NSStringExtensions
