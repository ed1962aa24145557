/*
 * Turns bytes into hexadecimal text and back, two characters to a byte with the high half first.
 * Reading does not report bad digits, so isHexText uses the same digit test to let callers check
 * beforehand.
 */
#include "configd/keychain/hex_extensions.h"

#include "platform/text/hex_digit.h"

#include <optional>

namespace tavrel {
namespace {

std::optional<std::uint8_t> digitValue(char digit) {
    const int value = hexDigitValue(digit);
    return value < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(value));
}

} // namespace

std::vector<std::uint8_t> NSStringExtensions::hexToBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Comparing index + 1 avoids subtracting from a size of zero, and drops an odd last character:
    // "4fa" gives one byte.
    for (std::size_t index = 0; index + 1 < text.size(); index += 2) {
        const std::optional<std::uint8_t> high = digitValue(text[index]);
        const std::optional<std::uint8_t> low = digitValue(text[index + 1]);
        // Both digits must be valid: "4f" gives 4 * 16 + 15 = 79, "4x" gives 0.
        bytes.push_back(high && low ? static_cast<std::uint8_t>(*high << 4 | *low) : 0);
    }
    return bytes;
}

bool NSStringExtensions::isHexText(std::string_view text) {
    for (char character : text) {
        if (!digitValue(character)) {
            return false;
        }
    }
    return true;
}

std::string NSDataExtensions::bytesToHex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

} // namespace tavrel
