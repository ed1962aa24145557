// Writing update catalogues for tests, the repository builder and benchmarks: the fixed header,
// the folder table, the file records, the end word and the trailer MAC. Every field can be set
// to a value the reader must refuse, and whole records can be given as raw bytes.
// Not for: installed programs (test and demo code only).
#pragma once

#include "autoupdate/cidsync/gw_cidsync.h"
#include "foundation/crypto/kbq.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::updatetest {

// A product GUID of ours for test repositories.
inline constexpr std::string_view kTestProductGuid = "{5B7E1A42-9D3C-4F60-A8B1-2C9E7D04F3A6}";

struct CatalogueWriter {
    std::string formatIdentifier{kCatalogueFormatIdentifier};
    std::uint8_t identifierTerminator = 0;
    std::uint8_t versionByteOne = 1;
    std::uint8_t versionByteZero = 0;
    std::string productGuid{kTestProductGuid};
    std::uint8_t guidTerminator = 0;
    std::uint16_t tag = kCatalogueTag;
    std::vector<std::string> folders;
    // Replaces the table built from folders (its length still comes from these bytes).
    std::optional<std::string> rawFolderTable;
    // Records in order, each already encoded (see record()).
    std::vector<std::string> records;
    // Bytes after the end word, covered by the trailer but not read.
    std::string afterEnd;

    // Encodes one record: length 8 + path bytes, size, MAC, path and its NUL.
    static std::string record(std::string_view path, std::uint32_t size, std::uint32_t mac);
    void addRecord(std::string_view path, std::uint32_t size, std::uint32_t mac) {
        records.push_back(record(path, size, mac));
    }
    // Records the file's size and its kbqmaa under key.
    bool addFile(const std::string& file, std::string_view path, const kbq_key& key);

    // Header, table, records, end word, extra bytes: everything the trailer covers.
    std::string body() const;
    // body() followed by its little-endian MAC under key.
    std::string bytes(const kbq_key& key) const;
};

// The whole of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, std::string_view bytes);

// The little-endian bytes of a value.
std::string u32le(std::uint32_t value);
std::string u16le(std::uint16_t value);

} // namespace tavrel::updatetest
