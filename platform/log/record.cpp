/*
 * Maps levels to and from their names and keeps a record's keys in insertion order. Lookups scan
 * the entries linearly, and since set is the only way in, a key occurs at most once.
 */
#include "platform/log/record.h"

#include <array>
#include <cstddef>

namespace tavrel::log {
namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug",
};

} // namespace

std::string_view levelName(Level level) {
    const auto index = static_cast<std::size_t>(level);
    // An enum can hold a cast value outside 0 to 7; a negative one becomes a huge index and also
    // ends up as "Unknown".
    return index < kLevelNames.size() ? kLevelNames[index] : std::string_view("Unknown");
}

std::optional<Level> parseLevel(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
        return static_cast<Level>(text[0] - '0');
    }
    for (std::size_t index = 0; index < kLevelNames.size(); ++index) {
        if (text == kLevelNames[index]) {
            return static_cast<Level>(index);
        }
    }
    return std::nullopt;
}

Record::Record(std::initializer_list<std::pair<std::string, std::string>> entries) {
    // Going through set means a repeated key keeps its first position but takes its last value.
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

void Record::set(std::string_view key, std::string_view value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

const std::string* Record::get(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

} // namespace tavrel::log
