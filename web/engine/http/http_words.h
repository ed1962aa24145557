// Reading the blank-separated words of a request or status line (TAB, LF, CR and SP separate).
// Threads: pure functions; any thread.
// Not for: anything but the first line of a message.
#pragma once

#include <cstddef>
#include <string_view>

namespace ZTK {

// Skips white space in text from at, then returns the word there (empty at the end) and moves
// at past it.
std::string_view nextWord(std::string_view text, std::size_t& at);

} // namespace ZTK
