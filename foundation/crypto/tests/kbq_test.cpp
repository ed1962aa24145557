/*
 * Checks the kbq block cipher from single blocks up to chained use. A state is first keyed by
 * kbq_init; kbq_crypt then works in place on state.block, while the CBC calls work on the caller's
 * block and carry state.chain from one call to the next. Round trips show that the two directions
 * agree with each other, and only the fixed vectors would notice a change made to both alike.
 * Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "foundation/crypto/kbq.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tavrel {
namespace {

// The cast keeps the low 8 bits of each draw. The result also serves as a key in the tests below.
kbq_block randomBlock(std::mt19937& random) {
    kbq_block block{};
    for (auto& byte : block) {
        byte = static_cast<std::uint8_t>(random());
    }
    return block;
}

// Keys a fresh state on each call, so nothing left from an earlier block can affect the result.
kbq_block encipherOne(const kbq_key& key, const kbq_block& plain) {
    kbq_state state;
    kbq_init(state, key);
    state.block = plain;
    kbq_crypt(state, kbq_direction::encipher);
    return state.block;
}

TEST(Kbq, DecipherUndoesEncipherForAnyKeyAndBlock) {
    std::mt19937 random(20240601);
    for (int trial = 0; trial < 500; ++trial) {
        const kbq_key key = randomBlock(random);
        const kbq_block plain = randomBlock(random);
        kbq_state state;
        kbq_init(state, key);
        state.block = plain;
        kbq_crypt(state, kbq_direction::encipher);
        // Without this a cipher that left the block untouched would pass the round trip.
        ASSERT_NE(state.block, plain);
        // Uses the same state without a new kbq_init: one key set-up serves both directions.
        kbq_crypt(state, kbq_direction::decipher);
        ASSERT_EQ(state.block, plain);
    }
}

// Strings obscured by one program are read by every other and kept in settings files: the tables
// and the network must never change. These values were computed once from the committed tables.
TEST(Kbq, KnownAnswerPinsTablesAndNetwork) {
    const kbq_key key = {'Q', 'W', '2', '1', '4', 'M', 'N', 'X'};
    EXPECT_EQ(encipherOne(key, kbq_block{}),
              (kbq_block{0x3f, 0x2b, 0xf2, 0xdc, 0xbe, 0x68, 0xe4, 0x18}));
    EXPECT_EQ(encipherOne(key, kbq_block{0, 1, 2, 3, 4, 5, 6, 7}),
              (kbq_block{0x18, 0x29, 0x2c, 0x1f, 0xb5, 0x47, 0x13, 0x8a}));
}

TEST(Kbq, EveryKeyByteMatters) {
    const kbq_key key = {'Q', 'W', '2', '1', '4', 'M', 'N', 'X'};
    const kbq_block reference = encipherOne(key, kbq_block{});
    for (std::size_t i = 0; i < key.size(); ++i) {
        kbq_key changed = key;
        // Flips only the lowest bit, for example 'Q' from 0x51 to 0x50, so a key schedule that
        // ignored that bit, as DES does, would fail.
        changed[i] ^= 0x01;
        EXPECT_NE(encipherOne(changed, kbq_block{}), reference) << "key byte " << i;
    }
}

TEST(KbqCbc, RoundTripsABlockSequenceWithAFreshChain) {
    std::mt19937 random(7);
    const kbq_key key = randomBlock(random);
    // Two equal plain blocks must still give different cipher blocks: the chain is applied.
    std::vector<kbq_block> plain = {randomBlock(random), kbq_block{}, kbq_block{},
                                    randomBlock(random)};
    std::vector<kbq_block> cipher = plain;

    kbq_state encipher;
    kbq_init(encipher, key);
    for (auto& block : cipher) {
        kbq_cbcenc(encipher, &block);
    }
    EXPECT_NE(cipher[1], cipher[2]);
    // After enciphering, the chain is the last cipher block, ready to be mixed into the next one.
    EXPECT_EQ(encipher.chain, cipher.back());

    // Deciphering needs its own state with a cleared chain; the first one now holds the last
    // cipher block and would spoil the first plain block.
    kbq_state decipher;
    kbq_init(decipher, key);
    for (auto& block : cipher) {
        kbq_cbcdec(decipher, &block);
    }
    EXPECT_EQ(cipher, plain);
}

TEST(KbqCbc, NullBlockClearsTheChain) {
    const kbq_key key = {1, 2, 3, 4, 5, 6, 7, 8};
    kbq_state state;
    kbq_init(state, key);
    kbq_block block = {9, 9, 9, 9, 9, 9, 9, 9};
    kbq_cbcenc(state, &block);
    // The chain must be non-zero here, or the clearing below would prove nothing.
    ASSERT_NE(state.chain, kbq_block{});
    kbq_cbcenc(state, nullptr);
    EXPECT_EQ(state.chain, kbq_block{});

    kbq_cbcdec(state, &block);
    ASSERT_NE(state.chain, kbq_block{});
    kbq_cbcdec(state, nullptr);
    EXPECT_EQ(state.chain, kbq_block{});
}

// After kbq_init the chain is all zeros, so the XOR before the first encipherment changes nothing.
TEST(Kbq, FirstCbcBlockEqualsPlainEncipherment) {
    const kbq_key key = {1, 2, 3, 4, 5, 6, 7, 8};
    const kbq_block plain = {'c', 'r', 'e', 'd', 'e', 'n', 't', 'l'};
    kbq_state state;
    kbq_init(state, key);
    kbq_block block = plain;
    kbq_cbcenc(state, &block);
    EXPECT_EQ(block, encipherOne(key, plain));
}

// The MAC's fast road must give, block for block, what XOR-then-encipher gives.
TEST(Kbq, ChainedEncipherEqualsOneBlockAtATime) {
    std::mt19937 random(20240917);
    std::vector<std::uint8_t> bytes(8 * 300);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (const std::size_t blocks :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{300}}) {
        const kbq_key key = randomBlock(random);
        kbq_state fast;
        kbq_init(fast, key);
        // A random starting block checks that the fast function continues from state.block instead
        // of starting at zero.
        fast.block = randomBlock(random);
        // Copied after the block is set and before the fast call, so both ways start from the same
        // subkeys and block. With 0 blocks both must still hold that starting value.
        kbq_state slow = fast;
        kbq_encipher_chained(fast, bytes.data(), blocks);
        for (std::size_t block = 0; block < blocks; ++block) {
            for (std::size_t i = 0; i < 8; ++i) {
                slow.block[i] ^= bytes[8 * block + i];
            }
            kbq_crypt(slow, kbq_direction::encipher);
        }
        EXPECT_EQ(fast.block, slow.block) << blocks << " blocks";
    }
}

TEST(Kbq, NoKeyIsWeak) {
    EXPECT_EQ(kbq_isweak(kbq_key{}), 0);
    EXPECT_EQ(kbq_isweak(kbq_key{'Q', 'W', '2', '1', '4', 'M', 'N', 'X'}), 0);
}

TEST(Kbq, SanitiseLeavesOnlyTheAllZeroKey) {
    kbq_state state;
    kbq_init(state, kbq_key{'Q', 'W', '2', '1', '4', 'M', 'N', 'X'});
    state.block = {1, 2, 3, 4, 5, 6, 7, 8};
    kbq_block block = {1, 1, 1, 1, 1, 1, 1, 1};
    // Fills the chain, so that all three parts of the state hold something for kbq_sanitise to
    // remove.
    kbq_cbcenc(state, &block);
    kbq_sanitise(state);

    // The expected subkeys come from running kbq_init on a zero key, since the sanitised state
    // holds that key's schedule and not necessarily zero bytes.
    kbq_state zeroKeyed;
    kbq_init(zeroKeyed, kbq_key{});
    EXPECT_EQ(state.chain, kbq_block{});
    EXPECT_EQ(state.block, kbq_block{});
    EXPECT_EQ(state.subkeys, zeroKeyed.subkeys);
}

} // namespace
} // namespace tavrel
