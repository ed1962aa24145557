#include "foundation/categories/string_extensions.h"

#include <limits>
#include <sys/random.h>
#include <uuid/uuid.h>

namespace tavrel::NSStringExtensions {
namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string stringWithUUID() {
    uuid_t uuid;
    // One getrandom instead of libuuid's handful of calls (ids, fork checks) for the same
    // version 4 UUID; libuuid only when the kernel has no randomness to give at once.
    if (getrandom(uuid, sizeof uuid, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof uuid)) {
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40); // version 4
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    } else {
        uuid_generate_random(uuid);
    }
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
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
