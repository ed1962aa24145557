// Internal to the codec: the two bounded readers behind pl::decode. Callers have already
// checked the input size against kMaxInputSize.
#pragma once

#include "platform/plist/codec.h"
#include "platform/plist/decode_budget.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pl::detail {

// Input starting with "bplist00", decoded within `budget`.
DecodeResult readBinary(std::span<const std::uint8_t> bytes, DecodeBudget budget = {});
// Input starting with "bplist00" whose top object is a dictionary, its entries read into slots
// (pl::decodeBinaryEntries).
bool readBinaryEntries(std::span<const std::uint8_t> bytes, DecodeBudget budget,
                       std::span<const std::string_view> keys, std::span<Value> slots,
                       std::string* error);

// Any other input.
DecodeResult readXml(std::span<const std::uint8_t> bytes);

} // namespace pl::detail
