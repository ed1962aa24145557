/*
 * Converts text to its percent-escaped form and back one byte at a time, so a two-byte UTF-8
 * character becomes two escapes.
 */
#include "platform/cfurl/percent_escapes.h"

#include "platform/text/hex_digit.h"

#include <cctype>

namespace tavrel::cfurl {
namespace {} // namespace

std::string addingPercentEscapes(std::string_view text, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be negative for bytes from 0x80 up, which isalnum does not accept and
        // which would index kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = std::isalnum(byte) ||
                           std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
        // The 0x80 test overrides both lists, so a non-ASCII byte is escaped even when `keep`
        // names it.
        if (byte < 0x80 && (plain || keep.find(c) != std::string_view::npos)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

std::optional<std::string> replacingPercentEscapes(std::string_view text, BrokenEscape broken) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            out.push_back(text[index]);
            continue;
        }
        const int high = index + 1 < text.size() ? hexDigitValue(text[index + 1]) : -1;
        const int low = index + 2 < text.size() ? hexDigitValue(text[index + 2]) : -1;
        if (high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            index += 2;
        } else if (broken == BrokenEscape::Keep) {
            // Just the "%" is consumed and what follows is read afresh, so "%%41" becomes "%A".
            out.push_back('%');
        } else {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace tavrel::cfurl
