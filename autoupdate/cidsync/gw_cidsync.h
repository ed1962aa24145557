// Catalogue synchronisation: checking catalogues against their trailer MAC, reading a catalogue
// into an ordered set of file entries (and its folder table), comparing two such sets, and the
// restart index that lists the files an unfinished update has already fetched and checked.
//
// Runs on the update daemon's worker thread; nothing here keeps state between calls. Every
// reader works on bounded bytes in memory and checks each length against what is left.
// Not for: fetching files or making folders (the update run does that with these results).
#pragma once

#include "clients/autoupdate/update_errors.h"
#include "foundation/crypto/kbq.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Check error words, the information word of the check-error state.
enum gw_check_error : std::uint32_t {
    kGWCheckErrorWrongProduct = autoupdate::gw_word(autoupdate::GWCheckError::WrongProduct),
    kGWCheckErrorCatalogueCorrupt = autoupdate::gw_word(autoupdate::GWCheckError::CatalogueCorrupt),
    kGWCheckErrorLocalFile = autoupdate::gw_word(autoupdate::GWCheckError::LocalFile),
};

inline constexpr std::string_view kCatalogueFormatIdentifier =
    "{9C07B2E4-3F16-4a8d-81E5-C4A2D07B9F61}";
inline constexpr std::uint16_t kCatalogueTag = 0x0054;
inline constexpr std::uint32_t kCatalogueMaxPathBytes = 1024;
// Catalogues of a whole product are a few MiB; anything near this is not one.
inline constexpr std::size_t kCatalogueMaxBytes = std::size_t{1} << 30;
// Fixed fields before the folder table: identifier (39), version bytes (2), product GUID (39),
// tag (2), table length (2).
inline constexpr std::size_t kCatalogueHeaderBytes = 84;
inline constexpr std::size_t kCatalogueRecordHeaderBytes = 12;
inline constexpr std::string_view kRestartIndexName = "rstrtidx.txt";

// One file of a catalogue. Size and MAC hold the file's unsigned 32 bits and order as signed
// 32-bit numbers, as the catalogues of every earlier version were compared.
struct FileEntry {
    std::string path; // "/" separators, no leading or trailing "/"
    std::int32_t size = 0;
    std::int32_t checksum = 0;

    bool operator==(const FileEntry&) const = default;
};

// The entry order: path ignoring ASCII case, then size, then MAC; negative, 0 or positive.
int gw_cidsync_comparision(const FileEntry& a, const FileEntry& b);

// A multiset of entries in entry order: adding is amortised constant, membership is a binary
// search. Entries equal in the order (paths differing only in case) count as the same file.
// The first read after adds sorts in place, so one set is not read from two threads at once.
class EntrySet {
  public:
    void add(FileEntry entry);
    bool contains(const FileEntry& entry) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // In entry order.
    const std::vector<FileEntry>& entries() const;

  private:
    void restoreOrder() const;

    // Sorted lazily: adds append and clear sorted_, readers sort once.
    mutable std::vector<FileEntry> entries_;
    mutable bool sorted_ = true;
};

// Reads the whole file. trailerFlag 1: the last four bytes must be the little-endian MAC of the
// bytes before them, and mac receives them; trailerFlag 0: mac receives the MAC of the whole
// file. 0 on success, 1 with checkError set otherwise.
int gw_cidsync_verify(const std::string& path, std::uint8_t trailerFlag, const kbq_key& key,
                      std::uint32_t& mac, std::uint64_t& size, std::uint32_t& checkError);

// Reads a catalogue checked for one of the product GUIDs (compared ignoring case). Entries go
// into set; the folder table (with "/" separators) into folders unless it is null. On failure
// the entries and folders read before it stay in the outputs. 0 on success, 1 with checkError.
int gw_cidsync_catalog(const std::string& path, const std::vector<std::string>& productGuids,
                       EntrySet& set, std::vector<std::string>* folders, std::uint32_t& checkError);
int gw_cidsync_catalog_bytes(std::span<const std::uint8_t> bytes,
                             const std::vector<std::string>& productGuids, EntrySet& set,
                             std::vector<std::string>* folders, std::uint32_t& checkError);

// Splits a into the entries found in b and those not found. 1 when every entry of a is in b and
// both hold as many entries, else 0.
int gw_cidsync_compare(const EntrySet& a, const EntrySet& b, EntrySet& inBoth, EntrySet& notInB);

// Reads a restart index into set ("path,mac,size" lines). 1 when the file cannot be opened or
// read, else 0 with the entries of every good line before the first bad one.
int gw_cidsync_restart(const std::string& path, EntrySet& set);
void gw_cidsync_restart_bytes(std::string_view text, EntrySet& set);

// Appends the entry's line to the restart index, creating it with mode 0644. 0 on success.
int gw_cidsync_write(const std::string& path, const FileEntry& entry);

} // namespace tavrel
