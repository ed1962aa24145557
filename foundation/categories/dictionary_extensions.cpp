/*
 * Reads a flag from a dictionary by trying the value's possible types in turn and applying that
 * type's own rule.
 */
#include "foundation/categories/dictionary_extensions.h"

#include <optional>
#include <string>

namespace tavrel::NSDictionaryExtensions {
namespace {

// Only the first character after the white space counts: " yes" and "10" are true, while "01",
// "-1" and "on" are false.
bool textBoolValue(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) {
        return false;
    }
    const char c = text[first];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

} // namespace

bool boolForKey(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) {
        return false;
    }
    const pl::Value& value = found->second;
    // The condition asks whether the value is a boolean, not whether it is true; a stored false
    // returns here.
    if (const std::optional<bool> boolean = value.ifBool()) {
        return *boolean;
    }
    if (value.isInteger()) {
        // ifInteger has no answer only for integers above INT64_MAX, which are not zero.
        return value.ifInteger().value_or(1) != 0;
    }
    if (const std::optional<double> real = value.ifReal()) {
        return *real != 0.0;
    }
    if (const std::string* text = value.ifString()) {
        return textBoolValue(*text);
    }
    return false;
}

} // namespace tavrel::NSDictionaryExtensions
