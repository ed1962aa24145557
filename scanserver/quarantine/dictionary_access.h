// Lookups in threat dictionaries that tolerate what outside input may hold: a key that is
// missing or has another type reads as absent.
//
// For: the threat list's own sources. Threads: pure functions, any thread.
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace tavrel::quarantine {

inline const pl::Value* valueFor(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

inline const std::string* stringFor(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = valueFor(dictionary, key);
    return value != nullptr ? value->ifString() : nullptr;
}

// True only for a boolean YES.
inline bool isYes(const pl::Dictionary& dictionary, std::string_view key) {
    const pl::Value* value = valueFor(dictionary, key);
    return value != nullptr && value->boolOr(false);
}

inline void eraseKey(pl::Dictionary& dictionary, std::string_view key) {
    if (const auto found = dictionary.find(key); found != dictionary.end()) {
        dictionary.erase(found);
    }
}

} // namespace tavrel::quarantine
