/*
 * Lower-cases, strips, compares and hex-dumps byte strings, and copies the bytes of a Flow into a
 * string. The copying strip functions wrap the view functions, and the case-insensitive ones share
 * lowerByte, so they agree on what equal means. Both Flow readers work through a stack buffer of
 * kStep bytes and stop at a read of zero bytes.
 */
#include "web/engine/string_util.h"

#include "web/engine/flow.h"

#include <algorithm>

namespace ZTK {

namespace {

constexpr std::size_t kStep = 4096;

// tolower in the C locale, without asking the process locale.
char lowerByte(char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

} // namespace

std::string StringUtil::toLower(std::string_view text) {
    std::string result(text);
    inPlaceLowerCase(result);
    return result;
}

void StringUtil::inPlaceLowerCase(std::string& text) {
    for (char& byte : text) {
        byte = lowerByte(byte);
    }
}

std::string StringUtil::strip(std::string_view text) {
    return std::string(stripView(text));
}

std::string StringUtil::reverseStrip(std::string_view text) {
    return std::string(reverseStripView(text));
}

std::string_view StringUtil::stripView(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpaces);
    if (first == std::string_view::npos) {
        return text;
    }
    // The tail goes first because it leaves the front in place, so first is still a valid index: "
    // a " has first 2, becomes "  a", then "a".
    return reverseStripView(text).substr(first);
}

std::string_view StringUtil::reverseStripView(std::string_view text) {
    const std::size_t last = text.find_last_not_of(kWhiteSpaces);
    return last == std::string_view::npos ? text : text.substr(0, last + 1);
}

std::string StringUtil::trim(std::string_view text) {
    // Tested before strip, which would hand such text back unchanged.
    if (text.find_first_not_of(kWhiteSpaces) == std::string_view::npos) {
        return {};
    }
    return strip(text);
}

std::string StringUtil::int2str(std::int32_t value) {
    return std::to_string(value);
}

std::string StringUtil::output(Flow& flow) {
    std::string result;
    char buffer[kStep];
    while (flow.bytesAvailable() != 0) {
        const std::size_t got = flow.output(buffer, kStep);
        if (got == 0) {
            break; // a flow that reports bytes it does not give would loop for ever
        }
        result.append(buffer, got);
    }
    return result;
}

std::string StringUtil::content(const Flow& flow) {
    std::string result;
    char buffer[kStep];
    const std::size_t total = flow.size();
    while (result.size() < total) {
        // Never asks beyond the size taken at the start: with 5000 bytes the reads ask for 4096,
        // then 904.
        const std::size_t want = std::min(kStep, total - result.size());
        const std::size_t got = flow.content(buffer, want, result.size());
        // A flow can count bytes in size() before it holds them, as a half-received chunk does, so
        // the result may be shorter than total.
        if (got == 0) {
            break;
        }
        result.append(buffer, got);
    }
    return result;
}

std::string StringUtil::dump(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            // Written before each byte but the first, so the text has no separator at its end;
            // byte 16 starts the second line.
            result += i % 16 == 0 ? '\n' : ' ';
        }
        // Where char is signed, a byte above 0x7F would give a negative index; as unsigned, 0xC3
        // gives digits 12 and 3, "c3".
        const auto b = static_cast<unsigned char>(bytes[i]);
        result += kDigits[b >> 4];
        result += kDigits[b & 0x0F];
    }
    return result;
}

bool StringUtil::caseInsensitiveContains(std::string_view haystack, std::string_view needle) {
    // An empty needle is found in any haystack, even an empty one.
    return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

// Byte by byte, without copies: every field query of every message compares names.
bool StringUtil::caseInsensitiveEquals(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerByte(x) == lowerByte(y);
           });
}

} // namespace ZTK
