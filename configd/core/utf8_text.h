// Whether bytes read from a file or a keychain are UTF-8 text.
// Not for: converting between encodings (kbqcoder has its own UTF-16 conversions).
#pragma once

#include <string_view>

namespace tavrel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace tavrel
