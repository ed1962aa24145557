/*
 * Converts between code points and UTF-8 bytes, and checks, repairs and cuts texts. decodeUtf8
 * holds the rules for a well-formed character; isValidUtf8 and replaceInvalidUtf8 both walk a text
 * with it, advancing by the length it reports. utf8PrefixLength looks only at continuation bits
 * and doesn't decode.
 */
#include "platform/plist/utf8.h"

namespace pl {

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    // The lead byte's high bits give the length and each later byte carries six bits: U+20AC takes
    // three bytes, E2 82 AC.
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::optional<Utf8Character> decodeUtf8(std::string_view text, std::size_t at) {
    // Indexed by length: the least code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, so it is refused as overlong.
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (at >= text.size()) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[at + offset]);
    };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
        return Utf8Character{lead, 1};
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, because byte() does no bounds check. at is below the size here,
    // so the subtraction can't wrap.
    if (length > text.size() - at) {
        return std::nullopt;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if ((byte(offset) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        codePoint = codePoint << 6 | (byte(offset) & 0x3F);
    }
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Character{codePoint, length};
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto character = decodeUtf8(text, at);
        if (!character) {
            return false;
        }
        at += character->length;
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (const auto character = decodeUtf8(text, at)) {
            valid.append(text.substr(at, character->length));
            at += character->length;
        } else {
            valid += '?';
            at += 1;
        }
    }
    return valid;
}

std::size_t utf8PrefixLength(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t end = limit;
    // text[end] is in range since the text is longer than limit. For 61 E2 82 AC and limit 2, end
    // steps from 2 to 1.
    while (end > 0 && isUtf8Continuation(text[end])) {
        --end;
    }
    return end;
}

} // namespace pl
