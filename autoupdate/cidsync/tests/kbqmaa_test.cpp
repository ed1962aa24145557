/*
 * Checks the MAC against values worked out with the block cipher alone, so the tests need no
 * stored results. The helpers supply predictable input, a single encipherment and the reading of
 * the last four block bytes; each test builds the expected working block from them by hand.
 */
#include "autoupdate/cidsync/kbqmaa.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace tavrel {
namespace {

constexpr kbq_key kKey = {'5', 'A', '3', 'C', '9', 'E', '7', '1'};

// Counts up from 0x31 and wraps after 0xff, so long inputs repeat every 256 bytes.
std::vector<std::uint8_t> counting(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0x31});
    return bytes;
}

// One encipherment of block under the key, computed with the cipher alone.
kbq_block enciphered(kbq_block block) {
    kbq_state state;
    kbq_init(state, kKey);
    state.block = block;
    kbq_crypt(state, kbq_direction::encipher);
    return state.block;
}

std::uint32_t littleEndianTail(const kbq_block& block) {
    // Only byte 7 needs the cast: shifted by 24 as a signed int, a value from 0x80 up would reach
    // the sign bit.
    return block[4] | block[5] << 8 | block[6] << 16 | static_cast<std::uint32_t>(block[7]) << 24;
}

TEST(Kbqmaa, EmptyInputGivesZero) {
    EXPECT_EQ(kbqmaa_of(kKey, {}), 0u);
}

TEST(Kbqmaa, EightBytesAreEncipheredOnce) {
    const auto bytes = counting(8);
    kbq_block block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    EXPECT_EQ(kbqmaa_of(kKey, bytes), littleEndianTail(enciphered(block)));
}

TEST(Kbqmaa, NinthByteIsXoredIntoThePreviousOutputWithoutPadding) {
    const auto bytes = counting(9);
    kbq_block block{};
    std::copy_n(bytes.begin(), 8, block.begin());
    block = enciphered(block);
    block[0] ^= bytes[8]; // bytes 1 to 7 keep the first output: nothing is padded in
    EXPECT_EQ(kbqmaa_of(kKey, bytes), littleEndianTail(enciphered(block)));
}

TEST(Kbqmaa, AnswerReadsBlockBytesFourToSevenLittleEndian) {
    const auto bytes = counting(8);
    kbq_block block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    const kbq_block output = enciphered(block);
    const std::uint32_t bigEndian =
        static_cast<std::uint32_t>(output[4]) << 24 | output[5] << 16 | output[6] << 8 | output[7];
    const std::uint32_t mac = kbqmaa_of(kKey, bytes);
    EXPECT_EQ(mac & 0xff, output[4]);
    EXPECT_EQ(mac >> 24, output[7]);
    EXPECT_NE(mac, bigEndian);
}

TEST(Kbqmaa, ByteByByteEqualsUnevenBuffers) {
    const auto bytes = counting(1001);
    kbqmaa_context single;
    kbqmaa_init(single, kKey);
    for (std::uint8_t byte : bytes) {
        kbqmaa_byte(single, byte);
    }
    kbqmaa_context pieces;
    kbqmaa_init(pieces, kKey);
    // One round covers 101 bytes, so the pieces shift against the eight-byte blocks. Nine rounds
    // take 909 of the 1001 bytes, and the tenth ends with 60 instead of 64. The size 0 tries an
    // empty span and cannot stall the loop, because i still advances.
    const std::size_t sizes[] = {1, 3, 7, 8, 13, 0, 64, 5};
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < bytes.size(); ++i) {
        const std::size_t size = std::min(sizes[i % std::size(sizes)], bytes.size() - offset);
        kbqmaa_buffer(pieces, std::span(bytes).subspan(offset, size));
        offset += size;
    }
    // 1001 is 125 blocks and one byte, so both contexts also finish a partial block.
    EXPECT_EQ(kbqmaa_finalise32(single), kbqmaa_finalise32(pieces));
}

TEST(Kbqmaa, Finalise64CopiesTheWorkingBlockAsItStands) {
    kbqmaa_context context;
    kbqmaa_init(context, kKey);
    kbqmaa_buffer(context, counting(3));
    kbq_block output{};
    kbqmaa_finalise64(context, output);
    EXPECT_EQ(output, (kbq_block{0x31, 0x32, 0x33, 0, 0, 0, 0, 0}));
}

TEST(Kbqmaa, Finalise2EnciphersTheWorkingBlockThreeMoreTimes) {
    kbqmaa_context context;
    kbqmaa_init(context, kKey);
    kbqmaa_buffer(context, counting(3));
    kbq_block output{};
    kbqmaa_finalise2(context, output);
    const kbq_block start{0x31, 0x32, 0x33, 0, 0, 0, 0, 0};
    // Three encipherments in all: the pending bytes get no extra one first, unlike in finalise32.
    EXPECT_EQ(output, enciphered(enciphered(enciphered(start))));
}

} // namespace
} // namespace tavrel
