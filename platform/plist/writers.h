// Internal to the codec: the two writers behind pl::encode.
#pragma once

#include "platform/plist/codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pl::detail {

// A "bplist00" file that reads back to an equal value, or the same refusals and error texts as
// the XML writer.
EncodeResult writeBinary(const Value& value);
// The same list written into `out` after leadingRoom zero bytes (see pl::encodeBinaryAfterRoom).
bool writeBinaryInto(const Value& value, std::size_t leadingRoom, std::vector<std::uint8_t>& out,
                     std::string* error);

// An XML property list, UTF-8, tab-indented, that reads back to an equal value but for dates,
// which keep whole seconds (the text has no fraction).
EncodeResult writeXml(const Value& value);

} // namespace pl::detail
