// SHA-256 of bytes in memory, for data-file checksums.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex {

std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view bytes);

} // namespace orvex
