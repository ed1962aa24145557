// NSDictionaryExtensions: a tolerant boolean lookup for dictionaries read from property lists,
// where hand-edited files may hold a flag as a boolean, a number or a text.
//
// Not for: the exact words of NSNumberExtensions::booleanForStringValue; the rules here differ.
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace tavrel::NSDictionaryExtensions {

// A boolean as itself; a number true when non-zero; a text true when, after leading white
// space, it begins with Y, y, T, t or a digit 1 to 9. False for a missing key and any other type.
bool boolForKey(const pl::Dictionary& dictionary, std::string_view key);

} // namespace tavrel::NSDictionaryExtensions
