// The percent escapes of URL texts, as CoreFoundation's URL string functions make and replace
// them: escaping every byte outside the unreserved and sub-delimiter characters (UTF-8 bytes
// included), and replacing "%XX" by its byte.
// Not for: parsing URLs (each user knows its own schemes).
// Threads: plain functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::cfurl {

// `text` with every byte escaped but ASCII letters, digits, "-._~!$&'()*+,;=:@/" and those in
// `keep`.
std::string addingPercentEscapes(std::string_view text, std::string_view keep = "");

// What a "%" without two hex digits after it does.
enum class BrokenEscape {
    Refuse, // the whole text is refused
    Keep,   // it stays as it is
};

// `text` with every "%XX" replaced by its byte (a NUL included); none for a broken escape when
// it is refused.
std::optional<std::string> replacingPercentEscapes(std::string_view text,
                                                   BrokenEscape broken = BrokenEscape::Refuse);

} // namespace tavrel::cfurl
