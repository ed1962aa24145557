// Unpacking one archive member (stored or deflated zip data, or a gzip stream of one or more
// members) from a content source into a sink, in bounded buffers, watching the expansion ratio
// so that a zip bomb is stopped before it has produced much.
#pragma once

#include "outside/orvex/engine/content_source.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvex {

// More than kBombRatio bytes out per byte in, once more than kBombFloor bytes came out, is a
// zip bomb. Text rarely passes 1:20; only crafted or degenerate data reaches 1:100.
inline constexpr std::uint64_t kBombRatio = 100;
inline constexpr std::uint64_t kBombFloor = 1024 * 1024;

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // false stops the unpacking.
    virtual bool accept(const std::uint8_t* data, std::size_t size) = 0;
};

// The unpacking buffers an engine instance keeps from one member to the next, so that no member
// pays for allocating and zero-filling them again. They grow to what the data needs, up to a
// bounded chunk, and are never shrunk. One unpacking at a time uses them.
struct ExpandBuffers {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
};

// The first `wanted` bytes of `buffer`, which grows to hold them when it is smaller.
std::span<std::uint8_t> reuse(std::vector<std::uint8_t>& buffer, std::size_t wanted);

enum class Packing { Stored, Deflated, Gzip };
enum class ExpandStatus { Done, Corrupt, Bomb, ReadFailed, Stopped };

struct ExpandResult {
    ExpandStatus status = ExpandStatus::Done;
    ORVEX_RESULT readFailure = ORVEX_S_OK;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0; // CRC-32 of what was produced
};

// Unpacks length bytes of packed data at offset; expectedSize (when the archive states it) only
// sizes the output buffer. Data after the end of a gzip stream that does not start another gzip
// member is ignored.
ExpandResult expand(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                    Packing packing, ByteSink& sink, ExpandBuffers& buffers,
                    std::optional<std::uint64_t> expectedSize = std::nullopt);

} // namespace orvex
