// UTF-8 for every program: the one test of well-formed UTF-8 (no overlong forms, no UTF-16
// surrogates, nothing above U+10FFFF) that every reader of outside text uses, so that what one
// program takes as text another never refuses; and encoding one code point, for code that builds
// texts from code points (property-list UTF-16 strings, obscured credential strings, "%C" in
// message formats).
//
// Threads: free functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pl {

// Appends the code point's UTF-8 bytes. The caller passes a Unicode scalar value (at most
// 0x10FFFF, no surrogate); it is not checked here.
void appendUtf8(std::string& out, std::uint32_t codePoint);

struct Utf8Character {
    std::uint32_t codePoint;
    std::size_t length; // bytes, 1 to 4
};

// The well-formed character that starts at byte `at` of text, or nothing (also when `at` is at
// or past the end).
std::optional<Utf8Character> decodeUtf8(std::string_view text, std::size_t at);

// Whether text is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

// Whether the byte continues a multi-byte character (10xxxxxx): a text cut before it splits
// that character.
inline bool isUtf8Continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many of the text's bytes a field of `limit` bytes keeps without splitting a character:
// the whole text when it fits, else `limit` stepped back over continuation bytes to the start of
// the character that does not fit.
std::size_t utf8PrefixLength(std::string_view text, std::size_t limit);

// Text with every byte that is not part of a well-formed character replaced by "?", one for
// one, so that a text's length and its readable parts stay as they were.
std::string replaceInvalidUtf8(std::string_view text);

} // namespace pl
