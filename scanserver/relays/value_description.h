// A short text of a property-list value for log lines: strings quoted, containers in braces.
// Not for: anything read back.
// Threads: any.
#pragma once

#include "platform/plist/value.h"

#include <string>

namespace tavrel {

std::string describeValue(const pl::Value& value);

} // namespace tavrel
