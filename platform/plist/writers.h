// Internal to the codec: our own binary writer behind pl::encode (XML goes through libplist).
#pragma once

#include "platform/plist/codec.h"

namespace pl::detail {

// A "bplist00" file that our binary reader and libplist's plist_from_bin both read back to an
// equal value, or the same refusals and error texts as the XML path.
EncodeResult writeBinary(const Value& value);

} // namespace pl::detail
