// The stream pump's sizes and limits, one named constant each, so that a benchmark can show
// which of them limits the throughput of a proxied connection (bench/web/pump_bench.cpp).
// Not for: the engine's own bounds (web/engine/head_limit.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace tavrel::web {

// Bytes a node reads from its socket per read, on the stack. At 5120, as the daemon first had
// it, together with the output buffer below, a pumped connection carried half of what a plain
// relay carries on one CPU. At 32 KiB a 100 MiB response through TavrelWebD took one read, one
// write and one wake-up of the loop per 32 KiB; 64 KiB, the plain relay's read, halves them.
inline constexpr std::size_t kZTKNodeReadBlockSize = 65536;
// Bytes of a node's output buffer, allocated once with the node: one write per this many bytes,
// the main limit of the pump's throughput at 5120. As large as a read, so that a block read goes
// out in one write.
inline constexpr std::size_t kZTKNodeOutputBufferSize = 65536;
// A node stops reading its peer while more than this many bytes wait in the engine for the
// other peer: it caps what the daemon holds for a slow peer per direction.
inline constexpr std::size_t kZTKNodeBackPressureThreshold = 50000;
// A socket on which no byte moved either way for this long (a connect included) is an error, so
// that a peer that went silent does not hold its connection forever.
inline constexpr std::chrono::seconds kSocketStreamSilenceTimeout{30};

} // namespace tavrel::web
