// The index of a vendor repository, "<repository>/<productIDs>/<alwaysUse>/index": its first
// line is the version of the distribution, each further line one file of it, "path size sha256"
// (the path relative to the index's folder, "/" between its parts; the size in decimal bytes;
// the digest as 64 hex digits). The path is what comes before the last two blanks of the line,
// so a path may hold blanks.
//
// The parser is the only gate between the repository's bytes and the paths the library writes:
// an entry whose path could leave the distribution directory (empty, absolute, "." or ".." parts,
// empty parts, a NUL) makes the whole index invalid. The writer serves the repository builder.
//
// Not for: fetching (fmq_transfer.h) or writing the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::fmq {

// The largest index the library reads; a repository of this product lists a few thousand files.
inline constexpr std::size_t kFMQIndexLimit = 16u << 20;

struct FMQIndexEntry {
    std::string path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
};

struct FMQIndex {
    std::string version;
    std::vector<FMQIndexEntry> entries;
};

// The index, or none with *error saying which line is wrong and why.
std::optional<FMQIndex> fmq_parse_index(std::string_view text, std::string* error = nullptr);

// True when `path` stays below the folder it is joined onto: relative, not empty, every part a
// name (no "", "." or ".."), no NUL.
bool fmq_is_safe_relative_path(std::string_view path);

// Dotted decimal versions ("8.0.1"); none when `text` is not one. Missing parts count as 0.
std::optional<std::vector<std::uint64_t>> fmq_parse_version(std::string_view text);
// True when `candidate` is newer than `installed`.
bool fmq_version_newer(const std::vector<std::uint64_t>& candidate,
                       const std::vector<std::uint64_t>& installed);

// The text of an index (the repository builder's side of the format).
std::string fmq_index_text(const FMQIndex& index);

} // namespace tavrel::fmq
