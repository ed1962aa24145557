// The transfer MAC key: the kbq key under which catalogues, their file records and every fetched
// file are authenticated (kbqmaa). The daemon and the repository builder both take it from here,
// so that what one writes the other accepts.
//
// The key is a text of eight hexadecimal digits whose eight characters are the key bytes. The
// installed-product description may set it under "TransferMACKey"; without a well-formed value
// the built-in default holds.
#pragma once

#include "foundation/crypto/kbq.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::string_view kTransferMACKeySetting = "TransferMACKey";
inline constexpr std::string_view kDefaultTransferMACKey = "5A3C9E71";

// The key of a text of exactly eight hexadecimal digits (either case); none otherwise.
std::optional<kbq_key> parseTransferMACKey(std::string_view text);

// The setting of the installed-product description (paths::kProductDescription under the root
// prefix) when well formed, else the default. Read on each call.
kbq_key transferMACKey();

} // namespace tavrel
