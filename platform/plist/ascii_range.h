// Internal to the codec: whether a text is plain ASCII, eight bytes at a time. Keys, selectors
// and names, nearly all the text a message carries, are; a byte-by-byte test of them was a
// tenth of the time spent writing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pl::detail {

// Whether every byte of text lies in [lowest, 0x7F]; lowest is below 0x80.
inline bool allBytesInAsciiRange(std::string_view text, std::uint8_t lowest) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    const std::uint64_t lows = lowest * kOnes;
    // Subtracting `lowest` from a byte below it borrows into the byte's high bit; a byte of 0x80
    // or more has that bit already. A borrow can only carry into the bytes above one that is
    // out of range, so the word's answer is exact.
    const auto wordInRange = [lows](std::uint64_t word) {
        return (((word - lows) | word) & kHighBits) == 0;
    };
    const char* bytes = text.data();
    const std::size_t size = text.size();
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<std::uint8_t>(bytes[i]);
            if (byte < lowest || byte >= 0x80) {
                return false;
            }
        }
        return true;
    }
    std::uint64_t word = 0;
    for (std::size_t at = 0; at + 8 < size; at += 8) {
        std::memcpy(&word, bytes + at, 8);
        if (!wordInRange(word)) {
            return false;
        }
    }
    // The last eight bytes, overlapping words already tested when size is not a multiple of 8.
    std::memcpy(&word, bytes + size - 8, 8);
    return wordInRange(word);
}

} // namespace pl::detail
