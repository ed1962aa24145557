// kbqmaa: the update service's message authentication code, a CBC-MAC over the kbq block cipher.
// It gives the catalogue trailer, the MAC of every catalogue record and the check of every
// fetched file, so the daemon and whatever builds update repositories must agree bit for bit.
//
// Bytes are XORed into the working block; every full block is enciphered in place. There is no
// padding and no length block: the last partial block is enciphered once more as it stands.
// Not for: resisting a forger. The key ships with every installation; the MAC detects damage and
// mix-ups, the signed manifest (autoupdate/verify) carries the trust.
#pragma once

#include "foundation/crypto/kbq.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel {

struct kbqmaa_context {
    std::uint8_t count = 0; // bytes already XORed into the current block, 0 to 7
    kbq_state state;        // state.block is the MAC state; the chaining block is not used
};

// Clears the count and the working block and builds the subkeys from the key.
void kbqmaa_init(kbqmaa_context& context, const kbq_key& key);

void kbqmaa_byte(kbqmaa_context& context, std::uint8_t byte);
void kbqmaa_buffer(kbqmaa_context& context, std::span<const std::uint8_t> bytes);

// Enciphers a partial last block once more, then answers block bytes 4 to 7 as a little-endian
// u32. The context is finished afterwards: feed no more bytes into it.
std::uint32_t kbqmaa_finalise32(kbqmaa_context& context);

// The working block as it stands, without enciphering it.
void kbqmaa_finalise64(const kbqmaa_context& context, kbq_block& output);

// The working block enciphered three more times (the context keeps that block).
void kbqmaa_finalise2(kbqmaa_context& context, kbq_block& output);

// The MAC of a whole buffer: init, buffer, finalise32.
std::uint32_t kbqmaa_of(const kbq_key& key, std::span<const std::uint8_t> bytes);

} // namespace tavrel
