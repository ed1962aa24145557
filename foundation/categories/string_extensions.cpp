#include "foundation/categories/string_extensions.h"

#include <limits>
#include <uuid/uuid.h>

namespace tavrel::NSStringExtensions {
namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::string stringWithUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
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
