// The value of one hexadecimal digit, for every reader of hexadecimal text (percent escapes,
// chunk sizes, keys, hashes, signature patterns): either case, nothing else.
// Not for: whole numbers (std::from_chars with base 16 reads those) or writing hex.
// Threads: any.
#pragma once

namespace tavrel {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other byte. Locale-free, unlike
// isxdigit, whose answer the process's locale may change.
constexpr int hexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

} // namespace tavrel
