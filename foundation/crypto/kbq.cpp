#include "foundation/crypto/kbq.h"

#include "foundation/crypto/kbq_tables.h"

#include <string.h>

namespace tavrel {
namespace {

constexpr int kRounds = 8;

using Half = std::array<std::uint8_t, 4>;

// The round function: one S-box per byte of the right half, then a nibble mix so that every
// output byte depends on two S-box outputs.
Half roundFunction(const kbq_state& state, const Half& right, int column) {
    const auto& boxes = kbq_tables::kSubstitutionBoxes;
    Half t{};
    for (std::size_t j = 0; j < 4; ++j) {
        t[j] = boxes[j][state.subkeys[j][column] ^ right[j]];
    }
    constexpr std::uint8_t kHigh = 0xf0;
    constexpr std::uint8_t kLow = 0x0f;
    return Half{
        static_cast<std::uint8_t>((t[3] & kHigh) | (t[2] & kLow)),
        static_cast<std::uint8_t>((t[0] & kHigh) | (t[3] & kLow)),
        static_cast<std::uint8_t>((t[1] & kHigh) | (t[0] & kLow)),
        static_cast<std::uint8_t>((t[2] & kHigh) | (t[1] & kLow)),
    };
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
    Half left{};
    Half right{};
    for (std::size_t i = 0; i < 4; ++i) {
        left[i] = state.block[i];
        right[i] = state.block[4 + i];
    }
    for (int round = 0; round < kRounds; ++round) {
        const int column = direction == kbq_direction::encipher ? round : kRounds - 1 - round;
        const Half mixed = roundFunction(state, right, column);
        Half next{};
        for (std::size_t i = 0; i < 4; ++i) {
            next[i] = left[i] ^ mixed[i];
        }
        left = right;
        right = next;
    }
    // Swapping the halves back makes deciphering the same network with the columns reversed.
    for (std::size_t i = 0; i < 4; ++i) {
        state.block[i] = right[i];
        state.block[4 + i] = left[i];
    }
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
