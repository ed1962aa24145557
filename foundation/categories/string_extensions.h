// NSStringExtensions: new UUID strings and the leading unsigned number of a text (the quarantine
// store reads its stored numbers with it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::NSStringExtensions {

// A new random UUID in the platform's canonical text form: 36 characters, upper-case hexadecimal,
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; after `prefix`, when one is given, in the same string.
std::string stringWithUUID(std::string_view prefix = {});

// The value of the leading decimal digits after leading white space ("123abc" gives 123); 0
// when there are none (a sign is not a digit). A value beyond 64 bits gives UINT64_MAX.
std::uint64_t unsignedLongLongValue(std::string_view text);

} // namespace tavrel::NSStringExtensions
