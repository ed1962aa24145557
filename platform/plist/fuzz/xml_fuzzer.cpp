// Feeds arbitrary bytes to the XML decoder, and re-encodes what decodes, which must decode again.
#include "platform/plist/codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded) {
        return 0;
    }
    pl::EncodeResult encoded = pl::encode(*decoded.value, pl::Format::Xml);
    if (!encoded) {
        return 0; // e.g. a date outside the years 1 to 9999, or a character XML cannot carry
    }
    if (!pl::decode(std::span<const std::uint8_t>(*encoded.bytes))) {
        std::abort();
    }
    return 0;
}
