// The central directory of a zip archive, read through a content source with every length and
// offset checked against the archive's size. Zip64 and spanned archives are recognised and
// refused with their own result codes.
#pragma once

#include "outside/orvex/engine/content_source.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvex {

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;

    bool encrypted() const { return (flags & 1u) != 0; }
    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;

// The end record is looked for from the end: the one whose comment reaches exactly to the end
// (a comment may hold the record's signature itself), else the last signature. An archive with
// bytes in front of it (the stub of a self-extracting program) is read where it really starts: when
// the directory is not at the offset the end record states, it is taken from just before the end
// record, and every offset of the archive is shifted by the same amount. Answers ORVEX_S_OK,
// ORVEX_E_CORRUPT, ORVEX_E_MULTI_VOLUME, ORVEX_E_FORMAT_UNSUPPORTED (zip64) or the source's
// failure.
ORVEX_RESULT readZipDirectory(ContentSource& source, std::uint64_t size,
                              std::vector<ZipEntry>* entries);

// Whether `tail`, the last bytes of some content (up to kZipTailSize of them), ends with a zip
// end record whose comment reaches exactly to the end: content that may be an archive with
// bytes in front of it.
inline constexpr std::size_t kZipTailSize = 22 + 0xffff;
bool endsWithZipEndRecord(std::span<const std::uint8_t> tail);

// Where the entry's data starts, after its local header; its data must end within the archive.
ORVEX_RESULT zipEntryDataOffset(ContentSource& source, std::uint64_t size, const ZipEntry& entry,
                                std::uint64_t* offset);

} // namespace orvex
