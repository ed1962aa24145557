// Small archives built in memory for the engine's tests: zip files (stored or deflated members,
// with switches for the faults a test needs) and gzip streams. Test code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

struct ZipMember {
    std::string name;
    std::string content;
    bool deflate = true;
    bool encrypted = false;   // only the flag: the data stays readable
    std::uint16_t method = 0; // non-zero: written as this method instead
    bool wrongCrc = false;
};

std::string buildZip(const std::vector<ZipMember>& members);
// One gzip member; storedName empty: no name in the header.
std::string gzip(const std::string& content, const std::string& storedName = "");
// A zip of one member whose central directory lists it `records` times, each record pointing at
// the same local header and data (the overlap a zip bomb multiplies itself with).
std::string overlappingZip(const ZipMember& member, int records);
// A zip holding content as the single member name, nested depth times.
std::string nestedZips(const std::string& content, const std::string& name, int depth);

} // namespace orvex::testing
