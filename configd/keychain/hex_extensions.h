// Hexadecimal text of bytes and back, as the product keychain stores enciphered passwords and
// the pre-configuration file carries enciphered credentials.
//
// Not for: any other encoding of bytes as text (see foundation/crypto/base64.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::NSStringExtensions {

// Reads the text two characters at a time as one hexadecimal byte each; an odd last character
// is ignored, so text shorter than two characters gives no bytes. A pair that is not two
// hexadecimal digits gives the byte 0 (callers that must refuse such text ask isHexText first).
std::vector<std::uint8_t> hexToBytes(std::string_view text);

// True when every character is a hexadecimal digit (either case).
bool isHexText(std::string_view text);

} // namespace tavrel::NSStringExtensions

namespace tavrel::NSDataExtensions {

// Two lower-case hexadecimal digits per byte, in order; "" for no bytes.
std::string bytesToHex(std::span<const std::uint8_t> bytes);

} // namespace tavrel::NSDataExtensions
