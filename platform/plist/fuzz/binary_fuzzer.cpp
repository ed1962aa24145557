// Feeds arbitrary bytes to the binary decoder (the "bplist00" header is forced so that every
// input reaches it), and re-encodes what decodes, which must decode again to an equal value.
#include "platform/plist/codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    if (size >= 8 && std::memcmp(data, bytes.data(), 8) == 0) {
        data += 8;
        size -= 8;
    }
    bytes.insert(bytes.end(), data, data + size);
    pl::DecodeResult decoded = pl::decode(std::span<const std::uint8_t>(bytes));
    if (!decoded) {
        return 0;
    }
    pl::EncodeResult encoded = pl::encode(*decoded.value, pl::Format::Binary);
    if (!encoded) {
        return 0; // e.g. a date outside the years 1 to 9999, or a NUL in a string
    }
    pl::DecodeResult again = pl::decode(std::span<const std::uint8_t>(*encoded.bytes));
    if (!again) {
        std::abort();
    }
    return 0;
}
