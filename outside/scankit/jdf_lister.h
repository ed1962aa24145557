// KVQJDFLister: the virus-data (JDF) files the engine reported while loading its data, filed by
// their load state, and the sorted text listing the product log shows of them.
//
// For: the on-access daemon's version notice, which clears the lister, adds every data file the
// engine enumerates and logs the listing; and the engine scanning service's lister, which is
// built on this one and adds the data files' checksums.
// Not for: checksums of the data files.
//
// Threads: one lister is used by one thread at a time; the caller serialises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scankit {

// Load states the engine reports for a data file (the type argument of addJDF).
inline constexpr std::uint32_t kJDFStateInUse = 0;
inline constexpr std::uint32_t kJDFStateOutdated = 2;
inline constexpr std::uint32_t kJDFStateIncompatible = 3;

// Titles of the listing's blocks, in the order they are printed.
inline constexpr std::string_view kJDFFailedTitle =
    "Tavrel Anti-Virus failed to load the following JDF files:";
inline constexpr std::string_view kJDFInUseTitle = "Using JDF files:";
inline constexpr std::string_view kJDFOutdatedTitle =
    "Using outdated JDF files - files are older than 90 days:";
inline constexpr std::string_view kJDFIncompatibleTitle =
    "The following JDF files were not loaded because they are not compatible with your version "
    "of Tavrel Anti-Virus:";

class KVQJDFLister {
  public:
    // The kit's `new`: an empty lister.
    static std::shared_ptr<KVQJDFLister> create();

    KVQJDFLister() = default;

    // Forgets every file added.
    void clear();

    // Files one data file by its load state: in use (0), outdated (2), incompatible (3), failed
    // (any other). Only the last component of path is kept, the whole text when it has no '/'.
    void addJDF(std::string_view path, std::uint32_t type);

    // Four blocks in this order: failed, in use, outdated, incompatible. A block with names is its
    // title and "\n", then the names in plain byte order, in rows of nine: each row starts with
    // "\t", each name is right-aligned in 12 columns (longer names are not cut) and followed by
    // two spaces, and "\n" follows the ninth name of a row. Every block, an empty one too, ends
    // with "\n". Sorts the lister's lists in place.
    std::string getSortedJDFListing();

    // The names in use followed by the outdated names, each in their current order (sorted once
    // getSortedJDFListing ran).
    std::vector<std::string> inUseThenOutdated() const;

  private:
    std::vector<std::string> jdfListSuccess_;
    std::vector<std::string> jdfListOld_;
    std::vector<std::string> jdfListInvalid_;
    std::vector<std::string> jdfListFailed_;
};

} // namespace scankit
