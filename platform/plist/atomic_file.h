// Property-list files: atomic replacement and bounded reading.
//
// For: writing a file so that readers see either the old or the new content, never a torn one
// (temp file in the same folder, fsync, rename over the target, fsync of the folder), and reading
// a property-list file of either format.
// Not for: locking between writers (the last rename wins) or watching files for changes.
#pragma once

#include "platform/plist/codec.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

namespace pl {

struct WriteResult {
    bool ok = false;
    std::string error; // set when !ok
    explicit operator bool() const { return ok; }
};

// Replaces `path` with `bytes`, file mode `mode`. On failure the target is untouched and the
// temp file is removed.
[[nodiscard]] WriteResult writeFileAtomically(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              mode_t mode = 0644);

// Encodes `value` and writes it atomically.
[[nodiscard]] WriteResult writeFile(const std::filesystem::path& path, const Value& value,
                                    Format format, mode_t mode = 0644);

// Reads and decodes a file of either format; files above kMaxInputSize are refused.
[[nodiscard]] DecodeResult readFile(const std::filesystem::path& path);

} // namespace pl
