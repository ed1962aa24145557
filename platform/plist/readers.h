// Internal to the codec: the two bounded readers behind pl::decode. Callers have already
// checked the input size against kMaxInputSize.
#pragma once

#include "platform/plist/codec.h"
#include "platform/plist/decode_budget.h"

#include <cstdint>
#include <span>

namespace pl::detail {

// Input starting with "bplist00", decoded within `budget`.
DecodeResult readBinary(std::span<const std::uint8_t> bytes, DecodeBudget budget = {});

// Any other input.
DecodeResult readXml(std::span<const std::uint8_t> bytes);

} // namespace pl::detail
