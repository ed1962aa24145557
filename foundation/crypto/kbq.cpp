#include "foundation/crypto/kbq.h"

#include "foundation/crypto/kbq_tables.h"

#include <string.h>
#include <utility>

namespace tavrel {
namespace {

constexpr int kRounds = 8;

// The round function works on the right half as a little-endian word (byte j is the half's byte
// j). Each S-box's output lands as two nibbles in two bytes of the result, so one table per box
// holds the substituted byte already moved into place and the mix becomes three ORs: the update
// daemon runs every fetched byte through this network, one block after the other.
using MixTable = std::array<std::uint32_t, 256>;

std::array<MixTable, 4> makeMixTables() {
    const auto& boxes = kbq_tables::kSubstitutionBoxes;
    // Where S-box j's high and low nibbles go: output byte m holds (t[a] high | t[b] low) for
    // (m; a, b) = (0; 3, 2), (1; 0, 3), (2; 1, 0), (3; 2, 1).
    constexpr unsigned kHighByte[4] = {1, 2, 3, 0};
    constexpr unsigned kLowByte[4] = {2, 3, 0, 1};
    std::array<MixTable, 4> tables{};
    for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t x = 0; x < 256; ++x) {
            const std::uint32_t t = boxes[j][x];
            tables[j][x] = (t & 0xf0u) << (8 * kHighByte[j]) | (t & 0x0fu) << (8 * kLowByte[j]);
        }
    }
    return tables;
}

// Made at the first use, so that a caller from another file's static initialiser finds them made.
const std::array<MixTable, 4>& mixTables() {
    static const std::array<MixTable, 4> tables = makeMixTables();
    return tables;
}

std::uint32_t roundFunction(const std::array<MixTable, 4>& tables, std::uint32_t right,
                            std::uint32_t subkey) {
    const std::uint32_t x = right ^ subkey;
    return tables[0][x & 0xffu] | tables[1][(x >> 8) & 0xffu] | tables[2][(x >> 16) & 0xffu] |
           tables[3][x >> 24];
}

std::uint32_t loadWord(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void storeWord(std::uint32_t word, std::uint8_t* bytes) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

using RoundKeys = std::array<std::uint32_t, kRounds>;

// The subkey bytes of each round as one word, in the order the direction takes them.
RoundKeys roundKeys(const kbq_state& state, kbq_direction direction) {
    RoundKeys keys{};
    for (std::size_t round = 0; round < kRounds; ++round) {
        const std::size_t column =
            direction == kbq_direction::encipher ? round : kRounds - 1 - round;
        keys[round] = static_cast<std::uint32_t>(state.subkeys[0][column]) |
                      static_cast<std::uint32_t>(state.subkeys[1][column]) << 8 |
                      static_cast<std::uint32_t>(state.subkeys[2][column]) << 16 |
                      static_cast<std::uint32_t>(state.subkeys[3][column]) << 24;
    }
    return keys;
}

// The Feistel network on the two halves; the halves come out swapped back, so deciphering is
// the same network with the round keys reversed.
[[gnu::always_inline]] inline void network(const std::array<MixTable, 4>& tables,
                                           const RoundKeys& keys, std::uint32_t& left,
                                           std::uint32_t& right) {
    for (const std::uint32_t key : keys) {
        const std::uint32_t next = left ^ roundFunction(tables, right, key);
        left = right;
        right = next;
    }
    std::swap(left, right);
}

void xorInto(kbq_block& target, const kbq_block& source) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        target[i] ^= source[i];
    }
}

} // namespace

void kbq_setk(kbq_state& state, const kbq_key& key) {
    const auto& index = kbq_tables::kSubkeyIndex;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t row = 0; row < 4; ++row) {
            state.subkeys[row][round] = key[index[4 * round + row]];
        }
    }
}

void kbq_init(kbq_state& state, const kbq_key& key) {
    kbq_setk(state, key);
    state.chain.fill(0);
}

void kbq_crypt(kbq_state& state, kbq_direction direction) {
    const RoundKeys keys = roundKeys(state, direction);
    std::uint32_t left = loadWord(state.block.data());
    std::uint32_t right = loadWord(state.block.data() + 4);
    network(mixTables(), keys, left, right);
    storeWord(left, state.block.data());
    storeWord(right, state.block.data() + 4);
}

void kbq_encipher_chained(kbq_state& state, const std::uint8_t* bytes, std::size_t blocks) {
    // The block stays in registers from one block to the next: the chain is serial, so every
    // cycle saved between two blocks is a cycle saved per eight bytes.
    const RoundKeys keys = roundKeys(state, kbq_direction::encipher);
    const std::array<MixTable, 4>& tables = mixTables();
    std::uint32_t left = loadWord(state.block.data());
    std::uint32_t right = loadWord(state.block.data() + 4);
    for (std::size_t block = 0; block < blocks; ++block, bytes += 8) {
        left ^= loadWord(bytes);
        right ^= loadWord(bytes + 4);
        network(tables, keys, left, right);
    }
    storeWord(left, state.block.data());
    storeWord(right, state.block.data() + 4);
}

void kbq_cbcenc(kbq_state& state, kbq_block* block) {
    if (block == nullptr) {
        state.chain.fill(0);
        return;
    }
    state.block = *block;
    xorInto(state.block, state.chain);
    kbq_crypt(state, kbq_direction::encipher);
    state.chain = state.block;
    *block = state.block;
}

void kbq_cbcdec(kbq_state& state, kbq_block* block) {
    if (block == nullptr) {
        state.chain.fill(0);
        return;
    }
    const kbq_block cipher = *block;
    state.block = cipher;
    kbq_crypt(state, kbq_direction::decipher);
    xorInto(state.block, state.chain);
    state.chain = cipher;
    *block = state.block;
}

int kbq_isweak(const kbq_key&) {
    return 0;
}

void kbq_sanitise(kbq_state& state) {
    // explicit_bzero, because a plain clear followed by rekeying is a dead store to the compiler.
    explicit_bzero(&state, sizeof state);
    kbq_init(state, kbq_key{});
}

} // namespace tavrel
