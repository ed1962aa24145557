/*
 * Hashes the bytes in one OpenSSL EVP_Digest call; a failed call or a length other than 32 gives
 * nullopt, never a partial digest.
 */
#include "outside/orvex/engine/sha256.h"

#include <openssl/evp.h>

namespace orvex {

std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

} // namespace orvex
