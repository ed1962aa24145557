// ZTKJDFLister: the virus-data (JDF) files the engine reports while this service loads its data,
// filed by state, with an MD5 checksum of each usable data file; it produces the listing the
// service logs and the name list and overall checksum it publishes ("JDFList", "JDFChecksum").
//
// Built on the scan kit's lister (outside/scankit/jdf_lister.h), which files the names and
// writes the listing for both this service and the on-access daemon; this class adds the
// checksums.
//
// Not for: loading data (vg_orvex.h). Threads: one thread at a time (the data-loading worker).
#pragma once

#include "outside/scankit/jdf_lister.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::scand {

// The data-file type whose files are checksummed.
inline constexpr std::uint32_t kJDFTypeChecksummed = 0;

class ZTKJDFLister {
  public:
    void clear();
    // Files the name by state; a file in use or outdated of type 0 is also checksummed.
    void addJDF(std::string_view path, std::uint32_t state, std::uint32_t type);
    // Appends the MD5 of the whole file ("%02x" per byte); an unreadable file gives the MD5 of
    // no bytes.
    void addChecksum(const std::string& path);
    // MD5 over the first 32 bytes of the upper-case form of each per-file text, the texts sorted
    // without regard to case; 32 upper-case hexadecimal digits.
    std::string getChecksum() const;
    std::string getSortedJDFListing();
    // The in-use names followed by the outdated names.
    std::vector<std::string> getSortedJDFArray() const;

    const std::vector<std::string>& jdfChecksum() const { return jdfChecksum_; }

  private:
    scankit::KVQJDFLister names_;
    std::vector<std::string> jdfChecksum_;
};

// MD5 of the file's bytes, read in pieces, as 32 lower-case hexadecimal digits; a file that
// cannot be opened gives the MD5 of no bytes.
std::string md5OfFile(const std::string& path);

} // namespace tavrel::scand
