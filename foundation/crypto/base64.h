// Base64 with the standard alphabet and '=' padding, in the form the suite's obscured credential
// strings and message authentication need.
//
// For: kbqcoder and the update service's message authentication, whose peers rely on the
// decoder's tolerance described below.
// Not for: validating base64. The decoder accepts anything and never reports an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The 4 x ceil(n / 3) characters of the input, '=' padded; "" for an empty input.
std::string encode_base64(std::span<const std::uint8_t> input);

// 3 bytes for every complete group of 4 characters, 3 x floor(length / 4) in all. Nothing is
// validated: '=' and every character outside the alphabet count as zero bits, a trailing group
// of fewer than 4 characters is ignored, and padding is not removed, so a text ending in "=="
// yields two trailing zero bytes.
std::vector<std::uint8_t> decode_base64(std::string_view text);

} // namespace tavrel
