// NSNumberExtensions: boxed booleans for property lists, and the suite's reading of a text as a
// boolean, used by the settings defaults and the scan server.
//
// Not for: the tolerant boolean lookup of dictionaries (see dictionary_extensions.h), which
// follows other rules.
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace tavrel::NSNumberExtensions {

pl::Value booleanTrue();
pl::Value booleanFalse();

// The boolean true when the text is "true", "YES", "on" or "1", ignoring case; false otherwise.
pl::Value booleanForStringValue(std::string_view text);

} // namespace tavrel::NSNumberExtensions
