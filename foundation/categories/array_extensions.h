// NSArrayExtensions: picking one value out of each element of a property-list array.
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace tavrel::NSArrayExtensions {

// A new array of each element's value at the dot-separated key path ("a.b" is the value under
// "b" of the dictionary under "a"), in element order. An element without a value there (not a
// dictionary on the way, or a key missing) contributes null, so positions still match.
pl::Array objectsForKeyPath(const pl::Array& array, std::string_view keyPath);

} // namespace tavrel::NSArrayExtensions
