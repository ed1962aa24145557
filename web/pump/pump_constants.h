// The stream pump's sizes and limits, one named constant each, so that a benchmark can show
// which of them limits the throughput of a proxied connection (bench/web/pump_bench.cpp).
// Not for: the engine's own bounds (web/engine/http/head_limit.h).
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
// A proxied connection that waits on a peer (the browser's bytes not yet answered, or bytes held
// for a peer that takes none) is closed after this long without a byte either way. A server may
// think for minutes before it answers (reports, uploads being processed), as forward proxies
// allow; an idle connection with nothing outstanding (after an answer, an upgraded connection, a
// tunnel) has no such limit: its peers end it, and TCP keep-alive finds a peer that vanished.
inline constexpr std::chrono::minutes kZTKProxyOutstandingTimeout{15};
// A connection whose browser has stopped sending (ended, or reset) while its server still holds it
// is ended after this long without a byte: browsers do not half-close a connection they still
// read, so nobody is left to take what the server sends.
inline constexpr std::chrono::seconds kZTKProxyAbandonedTimeout{30};
// TCP keep-alive on both sockets of a connection: a peer that vanished without a word is found
// after kZTKKeepAliveIdle of silence and kZTKKeepAliveProbes unanswered probes.
inline constexpr std::chrono::seconds kZTKKeepAliveIdle{60};
inline constexpr std::chrono::seconds kZTKKeepAliveInterval{10};
inline constexpr int kZTKKeepAliveProbes = 6;

} // namespace tavrel::web
