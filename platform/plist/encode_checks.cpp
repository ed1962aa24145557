#include "platform/plist/encode_checks.h"

#include "platform/plist/ascii_range.h"
#include "platform/plist/date_text.h"
#include "platform/plist/utf8.h"

#include <cmath>

namespace pl::detail {
namespace {

// Well-formed UTF-8 whose every character also passes `allowed`.
template <class CharacterCheck> bool isValidUtf8(std::string_view text, CharacterCheck&& allowed) {
    for (std::size_t at = 0; at < text.size();) {
        // ASCII, nearly all the text written, is a character of one byte: no call to decode it.
        if (const auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) {
            if (!allowed(byte)) {
                return false;
            }
            ++at;
            continue;
        }
        const auto character = decodeUtf8(text, at);
        if (!character || !allowed(character->codePoint)) {
            return false;
        }
        at += character->length;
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
    // Printable ASCII, or for binary any ASCII but NUL, passes every test below.
    if (allBytesInAsciiRange(text, xml ? 0x20 : 0x01)) {
        return true;
    }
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
