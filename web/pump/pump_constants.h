// The stream pump's sizes and limits, one named constant each, so that a benchmark can show
// which of them limits the throughput of a proxied connection (bench/web/pump_bench.cpp).
// Not for: the engine's own bounds (web/engine/head_limit.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace tavrel::web {

// Bytes a node reads from its socket per read, on the stack. At 5120, as the daemon first had
// it, together with the output buffer below, a pumped connection carried half of what a plain
// relay carries on one CPU; 32 KiB reads and writes bring it to the relay's rate.
inline constexpr std::size_t kZTKNodeReadBlockSize = 32768;
// Bytes of a node's output buffer, allocated once with the node: one write per this many bytes,
// the main limit of the pump's throughput at 5120.
inline constexpr std::size_t kZTKNodeOutputBufferSize = 32768;
// A node stops reading its peer while more than this many bytes wait in the engine for the
// other peer: it caps what the daemon holds for a slow peer per direction.
inline constexpr std::size_t kZTKNodeBackPressureThreshold = 50000;
// A socket on which no byte moved either way for this long (a connect included) is an error, so
// that a peer that went silent does not hold its connection forever.
inline constexpr std::chrono::seconds kSocketStreamSilenceTimeout{30};

} // namespace tavrel::web
