/*
 * Turns bytes into base64 text and back. Encoding packs three bytes into a 24-bit group and looks
 * up four 6-bit digits; decoding reverses this with a table built from the same alphabet at
 * compile time, so the two directions cannot drift apart.
 */
#include "foundation/crypto/base64.h"

#include <array>

namespace tavrel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet (padding included) maps to zero bits.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // Indexed as unsigned, since char may be signed; decode_base64 casts in the same way,
        // where a byte above 0x7F would otherwise give a negative index.
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

} // namespace

std::string encode_base64(std::span<const std::uint8_t> input) {
    std::string text;
    text.reserve((input.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= input.size(); i += 3) {
        const std::uint32_t group = (input[i] << 16) | (input[i + 1] << 8) | input[i + 2];
        text += kAlphabet[(group >> 18) & 0x3f];
        text += kAlphabet[(group >> 12) & 0x3f];
        text += kAlphabet[(group >> 6) & 0x3f];
        text += kAlphabet[group & 0x3f];
    }
    // One or two bytes may remain, and the missing ones count as zero. The single byte 0x4D makes
    // the group 0x4D0000, whose first two digits are 19 and 16, giving "TQ==".
    const std::size_t rest = input.size() - i;
    if (rest == 0) {
        return text;
    }
    const std::uint32_t group = (input[i] << 16) | (rest == 2 ? input[i + 1] << 8 : 0);
    text += kAlphabet[(group >> 18) & 0x3f];
    text += kAlphabet[(group >> 12) & 0x3f];
    text += rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    text += '=';
    return text;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        std::uint32_t group = 0;
        // The first character ends up in the top six bits. "TQ==" gives 0x4D0000 and so the bytes
        // 4D 00 00: the caller has to know the real length.
        for (std::size_t k = 0; k < 4; ++k) {
            group = (group << 6) | kDecodeTable[static_cast<unsigned char>(text[i + k])];
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

} // namespace tavrel
