#include "platform/plist/encode_checks.h"

#include "platform/plist/date_text.h"

#include <cmath>

namespace pl::detail {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) whose every character
// also passes `allowed`.
template <class CharacterCheck> bool isValidUtf8(std::string_view text, CharacterCheck&& allowed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::uint32_t codePoint = 0;
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            codePoint = lead & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            codePoint = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            codePoint = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (length > size - i) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || !allowed(codePoint)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

bool EncodeChecks::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool EncodeChecks::refuseNull() {
    return fail("property lists cannot hold null");
}

// XML 1.0 cannot carry NUL or most controls, and readers hand keys on as C strings. Binary
// refuses NUL too, so that a value that encodes in one format encodes in the other but for XML's
// controls.
bool EncodeChecks::text(std::string_view text) {
    const bool xml = format_ == Format::Xml;
    const bool valid = isValidUtf8(text, [xml](std::uint32_t c) {
        if (c == 0) {
            return false;
        }
        if (!xml) {
            return true;
        }
        return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0xFFFE && c != 0xFFFF;
    });
    if (!valid) {
        return fail(xml ? "string is not UTF-8, holds a NUL, or holds a character XML cannot carry"
                        : "string is not UTF-8 or holds a NUL");
    }
    return true;
}

bool EncodeChecks::date(Date date) {
    if (!std::isfinite(date.secondsSinceReferenceDate)) {
        return fail("date is not finite");
    }
    if (!isWritableDate(date)) {
        return fail("date out of range (years 1 to 9999)");
    }
    return true;
}

bool EncodeChecks::enter(std::size_t depth) {
    if (depth >= kMaxDepth) {
        return fail("nested deeper than " + std::to_string(kMaxDepth) + " containers");
    }
    return true;
}

std::string EncodeChecks::error() const {
    if (pathFromFailure_.empty()) {
        return error_;
    }
    std::string text = error_ + " at ";
    for (auto part = pathFromFailure_.rbegin(); part != pathFromFailure_.rend(); ++part) {
        text += "/";
        text += *part;
    }
    return text;
}

} // namespace pl::detail
