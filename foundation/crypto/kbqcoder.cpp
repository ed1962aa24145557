/*
 * Turns a credential text into obscured base64 and back. Encryption converts UTF-8 to UTF-16,
 * writes the number of units in two bytes, then the units themselves, zero padded to whole cipher
 * blocks; it enciphers all but the count and encodes the result. Decryption reverses these steps,
 * and needs the count in plain form to know how much to decipher and where the padding begins.
 * Both directions must agree on this layout, high byte first. Input that does not fit it, or a
 * text that is too long, gives "".
 */
#include "foundation/crypto/kbqcoder.h"

#include "foundation/crypto/base64.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/utf8.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace tavrel {
namespace {

constexpr std::size_t kCountBytes = 2;
constexpr std::size_t kBlockBytes = 8;
constexpr char32_t kReplacementCharacter = 0xfffd;

// 0 stays 0, 2 becomes 8, 8 stays 8 and 10 becomes 16.
std::size_t roundUpToBlock(std::size_t bytes) {
    return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// Decodes one UTF-8 sequence at text[position], advancing position; U+FFFD for an invalid,
// overlong, truncated or surrogate sequence (consuming one byte).
char32_t nextCodePoint(std::string_view text, std::size_t& position) {
    // The caller guarantees that position is inside the text.
    const auto lead = static_cast<unsigned char>(text[position]);
    ++position;
    if (lead < 0x80) {
        return lead;
    }
    struct Form {
        std::size_t continuation;
        char32_t payloadBits;
        char32_t minimum; // smaller code points in this form are overlong
    };
    Form form{};
    if ((lead & 0xe0) == 0xc0) {
        // The minimum catches overlong forms: C1 BF would decode to 0x7F, which is below 0x80 and
        // belongs in one byte.
        form = {1, lead & 0x1fu, 0x80};
    } else if ((lead & 0xf0) == 0xe0) {
        form = {2, lead & 0x0fu, 0x800};
    } else if ((lead & 0xf8) == 0xf0) {
        form = {3, lead & 0x07u, 0x10000};
    } else {
        return kReplacementCharacter;
    }
    const std::size_t continuation = form.continuation;
    char32_t codePoint = form.payloadBits;
    // The position is at most the size here, so the subtraction cannot wrap around.
    if (text.size() - position < continuation) {
        return kReplacementCharacter;
    }
    for (std::size_t k = 0; k < continuation; ++k) {
        const auto byte = static_cast<unsigned char>(text[position + k]);
        if ((byte & 0xc0) != 0x80) {
            return kReplacementCharacter;
        }
        codePoint = (codePoint << 6) | (byte & 0x3f);
    }
    if (codePoint < form.minimum || codePoint > 0x10ffff ||
        (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
        return kReplacementCharacter;
    }
    // Only a valid sequence moves past its continuation bytes. After a failure decoding resumes
    // just behind the lead byte, so E2 82 41 gives two U+FFFD and then "A".
    position += continuation;
    return codePoint;
}

std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string units;
    // Enough for any input: a sequence of up to three bytes gives one unit, and one of four bytes
    // gives two.
    units.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const char32_t codePoint = nextCodePoint(text, position);
        if (codePoint < 0x10000) {
            units += static_cast<char16_t>(codePoint);
        } else {
            // U+1F600 leaves the offset 0xF600, which splits into the surrogates D83D and DE00.
            const char32_t offset = codePoint - 0x10000;
            units += static_cast<char16_t>(0xd800 + (offset >> 10));
            units += static_cast<char16_t>(0xdc00 + (offset & 0x3ff));
        }
    }
    return units;
}

std::string utf8FromUtf16(const std::u16string& units) {
    std::string text;
    text.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool high = unit >= 0xd800 && unit <= 0xdbff;
        const bool low = unit >= 0xdc00 && unit <= 0xdfff;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            const char32_t codePoint = 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00);
            pl::appendUtf8(text, codePoint);
            // The low half was used up with the high one; without this step it would be read again
            // as a lone surrogate.
            ++i;
        } else if (high || low) {
            // Deciphered units can be anything, for instance under a different key, so a surrogate
            // without its partner must still yield valid UTF-8.
            pl::appendUtf8(text, kReplacementCharacter);
        } else {
            pl::appendUtf8(text, unit);
        }
    }
    return text;
}

// Each block on its own, under a state record used for this call only and wiped afterwards.
void cryptBlocks(std::span<std::uint8_t> bytes, const kbq_key& key, kbq_direction direction) {
    kbq_state state;
    kbq_init(state, key);
    // A tail shorter than a block would stay untouched; both callers pass a whole number of
    // blocks.
    for (std::size_t offset = 0; offset + kBlockBytes <= bytes.size(); offset += kBlockBytes) {
        std::copy_n(bytes.begin() + offset, kBlockBytes, state.block.begin());
        kbq_crypt(state, direction);
        std::copy(state.block.begin(), state.block.end(), bytes.begin() + offset);
    }
    kbq_sanitise(state);
}

} // namespace

// Reads the preferences anew at each call. The built-in key is used when the file cannot be read,
// or when the setting is absent, not a text, or not exactly as long as the key in bytes, so the
// copy below fills the key exactly.
kbq_key defaultCredentialKey() {
    const pl::DecodeResult preferences = pl::readFile(paths::resolve(paths::kCommonPreferences));
    if (!preferences) {
        return KBQKey;
    }
    const pl::Value* setting = preferences.value->find(kCredentialObscuringKeyPreference);
    const std::string* text = setting != nullptr ? setting->ifString() : nullptr;
    if (text == nullptr || text->size() != KBQKey.size()) {
        return KBQKey;
    }
    kbq_key key{};
    std::copy(text->begin(), text->end(), key.begin());
    return key;
}

std::string encryptString(std::string_view text, const kbq_key& key) {
    const std::u16string units = utf16FromUtf8(text);
    const std::size_t count = units.size();
    // The limit itself is refused too, and a long text is never cut short.
    if (count >= kMaxCredentialUnits) {
        return "";
    }
    // An empty text has no payload: only the two zero count bytes are encoded, as "AAA=", which
    // differs from the "" of a refused text.
    const std::size_t payload = roundUpToBlock(2 * count);
    std::vector<std::uint8_t> bytes(kCountBytes + payload, 0);
    // The count is in UTF-16 units, not bytes: 300 units are stored as 01 2C.
    bytes[0] = static_cast<std::uint8_t>(count >> 8);
    bytes[1] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[kCountBytes + 2 * i] = static_cast<std::uint8_t>(units[i] >> 8);
        bytes[kCountBytes + 2 * i + 1] = static_cast<std::uint8_t>(units[i]);
    }
    cryptBlocks(std::span(bytes).subspan(kCountBytes), key, kbq_direction::encipher);
    return encode_base64(bytes);
}

std::string decryptString(std::string_view text, const kbq_key& key) try {
    std::vector<std::uint8_t> bytes = decode_base64(text);
    if (bytes.size() < kCountBytes) {
        return "";
    }
    const std::size_t count = (std::size_t{bytes[0]} << 8) | bytes[1];
    // The decoded bytes may exceed what the count needs. Three units take 2 + 8 = 10 bytes,
    // encoded in 16 characters that decode to 12, so the check below refuses only too few bytes,
    // not extra ones.
    const std::size_t payload = roundUpToBlock(2 * count);
    // The count comes from outside: it must not claim more than the decoded bytes hold.
    if (kCountBytes + payload > bytes.size()) {
        return "";
    }
    // Limited to the payload, so the extra bytes from base64 padding are never treated as cipher
    // text.
    cryptBlocks(std::span(bytes).subspan(kCountBytes, payload), key, kbq_direction::decipher);
    // Sized by the count, which drops the zero padding of the last block.
    std::u16string units(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        units[i] = static_cast<char16_t>((bytes[kCountBytes + 2 * i] << 8) |
                                         bytes[kCountBytes + 2 * i + 1]);
    }
    return utf8FromUtf16(units);
} catch (const std::bad_alloc&) {
    // The text comes from files others write; a huge one reads as no credential.
    return "";
}

} // namespace tavrel
