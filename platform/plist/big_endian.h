// Internal to the binary codec: fields of 1 to 8 bytes, most significant byte first, as the
// format stores every number, count, reference and offset. The widths writers use (1, 2, 4, 8)
// are each one load or store: a message holds dozens of such fields, and a loop over their
// bytes stood out in every profile of its coding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pl::detail {

// The word with its bytes in big-endian order, whatever the machine's order.
template <class Word> Word bigEndianWord(Word value) {
    if constexpr (std::endian::native == std::endian::little && sizeof(Word) > 1) {
        return static_cast<Word>(__builtin_bswap64(value) >> (64 - 8 * sizeof(Word)));
    }
    return value;
}

template <class Word> Word loadBigEndianWord(const std::uint8_t* bytes) {
    Word value;
    std::memcpy(&value, bytes, sizeof value);
    return bigEndianWord(value);
}

template <class Word> void storeBigEndianWord(std::uint8_t* at, Word value) {
    value = bigEndianWord(value);
    std::memcpy(at, &value, sizeof value);
}

// The field of `width` bytes (1 to 8) at `bytes`.
inline std::uint64_t loadBigEndian(const std::uint8_t* bytes, std::size_t width) {
    switch (width) {
    case 1:
        return bytes[0];
    case 2:
        return loadBigEndianWord<std::uint16_t>(bytes);
    case 4:
        return loadBigEndianWord<std::uint32_t>(bytes);
    case 8:
        return loadBigEndianWord<std::uint64_t>(bytes);
    default: {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    }
}

// Writes `value` as a field of `width` bytes: 1, 2, 4 or 8.
inline void storeBigEndian(std::uint8_t* at, std::uint64_t value, std::size_t width) {
    switch (width) {
    case 1:
        *at = static_cast<std::uint8_t>(value);
        return;
    case 2:
        return storeBigEndianWord(at, static_cast<std::uint16_t>(value));
    case 4:
        return storeBigEndianWord(at, static_cast<std::uint32_t>(value));
    default:
        return storeBigEndianWord(at, value);
    }
}

} // namespace pl::detail
