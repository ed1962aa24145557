/*
 * Finds and parses a zip archive's directory and works out where a member's data begins.
 * readZipDirectory reads the last bytes of the content, picks the end record there, loads the
 * directory it describes and fills the entry list, with local header offsets already corrected for
 * bytes in front of the archive. zipEntryDataOffset relies on that correction when it reads an
 * entry's local header. Both read through readExactly, so a source that ends too early is reported
 * as corrupt.
 */
#include "outside/orvex/engine/zip_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvex {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLongestComment = 0xffff;
constexpr std::size_t kDirectoryRecordSize = 46;
constexpr std::size_t kLocalRecordSize = 30;
// Far beyond any real directory; keeps a forged size from exhausting memory.
constexpr std::uint64_t kLargestDirectory = 64 * 1024 * 1024;

std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Keeps asking after a short read, at most 1 MiB per call, and fails only when a call brings no
// bytes at all. A length of 0 succeeds without reading.
ORVEX_RESULT readExactly(ContentSource& source, std::uint64_t offset, std::uint8_t* buffer,
                         std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        std::uint32_t done = 0;
        const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(length - got, 1u << 20));
        const ORVEX_RESULT result = source.readAt(offset + got, buffer + got, ask, &done);
        if (result < 0) {
            return result;
        }
        if (done == 0) {
            return ORVEX_E_CORRUPT;
        }
        got += done;
    }
    return ORVEX_S_OK;
}

// Where in tail an end record starts whose comment reaches exactly to the end (the last such).
std::optional<std::size_t> endRecordReachingEnd(std::span<const std::uint8_t> tail) {
    if (tail.size() < kEndRecordSize) {
        return std::nullopt;
    }
    // Every scanned object is asked whether it ends like a zip, so candidates are found by the
    // signature's last byte (rare in text and code alike) with memrchr, not a word per offset.
    constexpr std::uint8_t kEndSignatureLastByte = kEndSignature >> 24;
    // Starts at the last place where a whole end record still fits, so reading the comment length
    // stays within tail. With 100 bytes the highest candidate is 78, whose signature ends at 81,
    // hence a searchEnd of 82.
    std::size_t searchEnd = tail.size() - kEndRecordSize + 4;
    while (searchEnd > 3) {
        const void* hit = ::memrchr(tail.data() + 3, kEndSignatureLastByte, searchEnd - 3);
        if (hit == nullptr) {
            return std::nullopt;
        }
        const auto at =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - tail.data()) - 3;
        if (u32(&tail[at]) == kEndSignature &&
            at + kEndRecordSize + u16(&tail[at + 20]) == tail.size()) {
            return at;
        }
        searchEnd = at + 3;
    }
    return std::nullopt;
}

} // namespace

// Entries parsed before a failure stay in the list, so it is complete only with ORVEX_S_OK.
ORVEX_RESULT readZipDirectory(ContentSource& source, std::uint64_t size,
                              std::vector<ZipEntry>* entries) {
    entries->clear();
    if (size < kEndRecordSize) {
        return ORVEX_E_CORRUPT;
    }
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, kEndRecordSize + kLongestComment);
    std::vector<std::uint8_t> tail(tailSize);
    ORVEX_RESULT result = readExactly(source, size - tailSize, tail.data(), tail.size());
    if (result < 0) {
        return result;
    }
    // A comment may itself hold the end record's signature: the record whose comment reaches the
    // end is the real one. Failing that, the last signature, for archives with bytes appended.
    std::optional<std::size_t> end = endRecordReachingEnd(tail);
    // The condition compares at before lowering it, so the first offset tried is tail.size() - 22
    // and the last is 0; !end stops the search at the first hit.
    for (std::size_t at = tail.size() - kEndRecordSize + 1; !end && at-- > 0;) {
        if (u32(&tail[at]) == kEndSignature) {
            end = at;
        }
    }
    if (!end) {
        return ORVEX_E_CORRUPT;
    }
    const std::uint8_t* record = &tail[*end];
    const std::uint64_t recordOffset = size - tailSize + *end;
    const std::uint16_t disk = u16(record + 4);
    const std::uint16_t directoryDisk = u16(record + 6);
    const std::uint16_t entriesHere = u16(record + 8);
    const std::uint16_t entryCount = u16(record + 10);
    const std::uint32_t directorySize = u32(record + 12);
    const std::uint32_t directoryOffset = u32(record + 16);
    // In zip these marker values mean that the real ones are in zip64 records.
    if (entryCount == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) {
        return ORVEX_E_FORMAT_UNSUPPORTED;
    }
    if (disk != 0 || directoryDisk != 0 || entriesHere != entryCount) {
        return ORVEX_E_MULTI_VOLUME;
    }
    // Added in 64 bits so the sum cannot wrap. Passing this test also keeps shift below from going
    // negative, and the size limit is applied before the buffer is allocated.
    if (std::uint64_t{directoryOffset} + directorySize > recordOffset ||
        directorySize > kLargestDirectory) {
        return ORVEX_E_CORRUPT;
    }
    // Bytes in front of the archive shift everything by the same amount; the directory then
    // ends where the end record starts.
    const std::uint64_t shift = recordOffset - directorySize - directoryOffset;
    std::vector<std::uint8_t> directory(directorySize);
    std::uint64_t base = 0;
    // The stated offset is tried first. With a 1000-byte stub, a stated offset of 500, a size of
    // 100 and the end record at 1600, shift is 1000: if no directory signature is found at 500,
    // the directory is read again from 1500.
    for (const std::uint64_t candidate : {std::uint64_t{0}, shift}) {
        result =
            readExactly(source, candidate + directoryOffset, directory.data(), directory.size());
        if (result < 0) {
            return result;
        }
        base = candidate;
        if (entryCount == 0 ||
            (directory.size() >= 4 && u32(directory.data()) == kDirectorySignature) || shift == 0) {
            break;
        }
    }
    std::size_t at = 0;
    for (std::uint16_t i = 0; i < entryCount; ++i) {
        // at never passes the directory's size, because the name, extra field and comment are
        // checked before it advances, so this subtraction cannot wrap.
        if (directory.size() - at < kDirectoryRecordSize ||
            u32(&directory[at]) != kDirectorySignature) {
            return ORVEX_E_CORRUPT;
        }
        const std::uint8_t* fixed = &directory[at];
        const std::size_t nameLength = u16(fixed + 28);
        const std::size_t variable = nameLength + u16(fixed + 30) + u16(fixed + 32);
        if (directory.size() - at - kDirectoryRecordSize < variable) {
            return ORVEX_E_CORRUPT;
        }
        ZipEntry entry;
        entry.flags = u16(fixed + 8);
        entry.method = u16(fixed + 10);
        entry.crc = u32(fixed + 16);
        entry.compressedSize = u32(fixed + 20);
        entry.uncompressedSize = u32(fixed + 24);
        entry.localHeaderOffset = u32(fixed + 42);
        // Tested before base is added, since the sum would no longer equal the marker.
        if (entry.compressedSize == 0xffffffff || entry.uncompressedSize == 0xffffffff ||
            entry.localHeaderOffset == 0xffffffff) {
            return ORVEX_E_FORMAT_UNSUPPORTED;
        }
        entry.localHeaderOffset += base;
        entry.name.assign(reinterpret_cast<const char*>(fixed + kDirectoryRecordSize), nameLength);
        entries->push_back(std::move(entry));
        at += kDirectoryRecordSize + variable;
    }
    return ORVEX_S_OK;
}

// Applies only the strict test: an end record followed by more bytes than its comment does not
// count here, though readZipDirectory may still accept it.
bool endsWithZipEndRecord(std::span<const std::uint8_t> tail) {
    return endRecordReachingEnd(tail).has_value();
}

ORVEX_RESULT zipEntryDataOffset(ContentSource& source, std::uint64_t size, const ZipEntry& entry,
                                std::uint64_t* offset) {
    if (entry.localHeaderOffset + kLocalRecordSize > size) {
        return ORVEX_E_CORRUPT;
    }
    std::uint8_t local[kLocalRecordSize];
    const ORVEX_RESULT result = readExactly(source, entry.localHeaderOffset, local, sizeof local);
    if (result < 0) {
        return result;
    }
    if (u32(local) != kLocalSignature) {
        return ORVEX_E_CORRUPT;
    }
    // The local header's own name and extra lengths count here, as they can differ from the
    // directory's. A header at 1000 with an 8-byte name and 20 extra bytes puts the data at 1058.
    const std::uint64_t start =
        entry.localHeaderOffset + kLocalRecordSize + u16(local + 26) + u16(local + 28);
    if (start > size || entry.compressedSize > size - start) {
        return ORVEX_E_CORRUPT;
    }
    *offset = start;
    return ORVEX_S_OK;
}

} // namespace orvex
