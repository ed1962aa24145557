// The stream pump's sizes and limits, one named constant each, so that a benchmark can show
// which of them limits the throughput of a proxied connection (bench/web/pump_bench.cpp).
// Not for: the engine's own bounds (web/engine/head_limit.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace tavrel::web {

// Bytes a node reads from its socket per read, on the stack.
inline constexpr std::size_t kZTKNodeReadBlockSize = 5120;
// Bytes of a node's output buffer, allocated once with the node.
inline constexpr std::size_t kZTKNodeOutputBufferSize = 5120;
// A node stops reading its peer while more than this many bytes wait in the engine for the
// other peer: it caps what the daemon holds for a slow peer per direction.
inline constexpr std::size_t kZTKNodeBackPressureThreshold = 50000;
// A socket on which no byte moved either way for this long (a connect included) is an error, so
// that a peer that went silent does not hold its connection forever.
inline constexpr std::chrono::seconds kSocketStreamSilenceTimeout{30};

} // namespace tavrel::web
