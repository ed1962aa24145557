// Encoding one Unicode code point as UTF-8, for code that builds texts from code points
// (property-list UTF-16 strings, obscured credential strings, "%C" in message formats).
//
// Threads: a free function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace pl {

// Appends the code point's UTF-8 bytes. The caller passes a Unicode scalar value (at most
// 0x10FFFF, no surrogate); it is not checked here.
void appendUtf8(std::string& out, std::uint32_t codePoint);

} // namespace pl
