// kbq: the suite's own 64-bit block cipher (an 8-round Feistel network with a 64-bit key), in
// single-block and CBC form.
//
// For: kbqcoder's obscured credential strings and the update service's message authentication,
// which must agree bit for bit with every other program of the suite.
// Not for: protecting anything. The cipher is home-made and unanalysed, and its keys are built
// in; what it produces is obfuscation, not encryption in any security sense.
//
// The functions work only on the caller's state record and keep no state of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel {

using kbq_key = std::array<std::uint8_t, 8>;
using kbq_block = std::array<std::uint8_t, 8>;

struct kbq_state {
    kbq_block chain{}; // CBC chaining block: the previous cipher block; zero after kbq_init
    kbq_block block{}; // working block transformed in place by kbq_crypt
    std::array<std::array<std::uint8_t, 8>, 4> subkeys{}; // K0..K3, one byte per round
};

enum class kbq_direction : int { encipher = 0, decipher = 1 };

// Builds the subkeys from the key and clears the chain.
void kbq_init(kbq_state& state, const kbq_key& key);

// Builds the subkeys from the key; the chain is left as it is.
void kbq_setk(kbq_state& state, const kbq_key& key);

// Enciphers or deciphers state.block in place.
void kbq_crypt(kbq_state& state, kbq_direction direction);

// For each of `blocks` 8-byte blocks at `bytes`: XORs it into state.block and enciphers
// state.block in place (a CBC-MAC's chain; the chain field is not used).
void kbq_encipher_chained(kbq_state& state, const std::uint8_t* bytes, std::size_t blocks);

// CBC encipher one block in place: block := E(block XOR chain); chain := block.
// A null block only clears the chain.
void kbq_cbcenc(kbq_state& state, kbq_block* block);

// CBC decipher one block in place: block := D(block) XOR chain; chain := the old cipher block.
// A null block only clears the chain.
void kbq_cbcdec(kbq_state& state, kbq_block* block);

// Weak-key test: the cipher has no known weak keys, so the answer is always 0.
int kbq_isweak(const kbq_key& key);

// Leaves no trace of the real key: zeroes the whole record, keys it with an all-zero key and
// clears the chain.
void kbq_sanitise(kbq_state& state);

} // namespace tavrel
