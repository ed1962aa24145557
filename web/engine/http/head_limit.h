// The most bytes the web engine keeps of one HTTP head (request or status line plus its header
// block), about what browsers accept for response headers. The header parser, the request
// line and the connection caches all refuse more than this, so a peer that never ends its head
// costs a bounded amount of memory.
// Threads: a constant; any thread.
#pragma once

#include <cstddef>

namespace ZTK {

inline constexpr std::size_t kMaxHeadBytes = 256 * 1024;

} // namespace ZTK
