/*
 * Folds input into an eight-byte working block by XOR and enciphers the block each time it fills,
 * so the cipher state itself carries the chain. A context goes through init, then byte or buffer
 * calls in any mix, then a finaliser; how the input is cut into calls does not change the result.
 */
#include "autoupdate/cidsync/kbqmaa.h"

namespace tavrel {
namespace {

constexpr std::uint8_t kBlockBytes = 8;

void encipher(kbqmaa_context& context) {
    kbq_crypt(context.state, kbq_direction::encipher);
}

} // namespace

void kbqmaa_init(kbqmaa_context& context, const kbq_key& key) {
    context.count = 0;
    context.state.block.fill(0);
    kbq_setk(context.state, key);
}

void kbqmaa_byte(kbqmaa_context& context, std::uint8_t byte) {
    context.state.block[context.count] ^= byte;
    // The count goes back to 0 on the eighth byte, so it stays a valid block index between calls.
    if (++context.count == kBlockBytes) {
        context.count = 0;
        encipher(context);
    }
}

void kbqmaa_buffer(kbqmaa_context& context, std::span<const std::uint8_t> bytes) {
    std::size_t offset = 0;
    // Finish a partial block byte by byte, then XOR whole blocks without the per-byte branch.
    while (context.count != 0 && offset < bytes.size()) {
        kbqmaa_byte(context, bytes[offset++]);
    }
    // Either no block is pending here or no bytes are left. With 3 bytes pending and 20 coming in,
    // 5 fill the block, 8 go as one whole block and 7 stay pending.
    const std::size_t blocks = (bytes.size() - offset) / kBlockBytes;
    kbq_encipher_chained(context.state, bytes.data() + offset, blocks);
    offset += blocks * kBlockBytes;
    while (offset < bytes.size()) {
        kbqmaa_byte(context, bytes[offset++]);
    }
}

std::uint32_t kbqmaa_finalise32(kbqmaa_context& context) {
    // Input that ends on a block boundary gets no extra encipherment, and neither does empty
    // input, whose block is still zero.
    if (context.count != 0) {
        context.count = 0;
        encipher(context);
    }
    const kbq_block& block = context.state.block;
    return static_cast<std::uint32_t>(block[4]) | static_cast<std::uint32_t>(block[5]) << 8 |
           static_cast<std::uint32_t>(block[6]) << 16 | static_cast<std::uint32_t>(block[7]) << 24;
}

void kbqmaa_finalise64(const kbqmaa_context& context, kbq_block& output) {
    output = context.state.block;
}

void kbqmaa_finalise2(kbqmaa_context& context, kbq_block& output) {
    for (int round = 0; round < 3; ++round) {
        encipher(context);
    }
    output = context.state.block;
}

std::uint32_t kbqmaa_of(const kbq_key& key, std::span<const std::uint8_t> bytes) {
    kbqmaa_context context;
    kbqmaa_init(context, key);
    kbqmaa_buffer(context, bytes);
    const std::uint32_t mac = kbqmaa_finalise32(context);
    kbq_sanitise(context.state);
    return mac;
}

} // namespace tavrel
