// Whole decimal numbers as people type them on a command line: digits only, nothing before or
// after them, within the type's range. "abc", "12x", "-1" and "" are no numbers (strtol and atoi
// would take the first two as 0 and 12, and a uid of 0 is root's).
// Not for: numbers inside larger texts or wire formats, which have their own readers.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tavrel {

inline std::optional<std::uint64_t> wholeDecimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A user id: a whole decimal number below (uid_t)-1, which means "no user" to the kernel.
inline std::optional<uid_t> uidFromDecimal(std::string_view text) {
    const auto value = wholeDecimal(text);
    if (!value || *value >= static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<uid_t>(*value);
}

} // namespace tavrel
