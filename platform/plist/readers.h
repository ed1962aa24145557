// Internal to the codec: the two bounded readers behind pl::decode. Callers have already
// checked the input size against kMaxInputSize.
#pragma once

#include "platform/plist/codec.h"

#include <cstdint>
#include <span>

namespace pl::detail {

// Input starting with "bplist00".
DecodeResult readBinary(std::span<const std::uint8_t> bytes);

// Any other input.
DecodeResult readXml(std::span<const std::uint8_t> bytes);

} // namespace pl::detail
