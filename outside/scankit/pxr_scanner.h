// KVQPXRScanner: the names of controlled-application subtypes, read from the subtype list the
// product installs ("/Library/Tavrel Anti-Virus/pxr.xml"), an XML file of ours:
//
//     <?xml version="1.0" encoding="UTF-8"?>
//     <pxr version="1">
//       <subtype number="3" name="Remote administration tool"/>
//     </pxr>
//
// A subtype's number is a decimal unsigned 32-bit number; a later entry with the same number
// replaces an earlier one; an entry without a name, or with an empty one, names nothing. The file
// is read once, when the scanner is made: a regular file of at most 1 MiB, reached without
// following a link at any component and never a FIFO, parsed by libxml2 without network access and
// without a document type declaration (so no entity is ever declared or loaded). A file that is
// missing or fails any of this gives an empty list, with a line in the system log saying why.
//
// Threads: made on one thread, then read from any.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scankit {

class KVQPXRScanner {
  public:
    // The kit's initWithPath:.
    explicit KVQPXRScanner(const std::string& path);
    // The subtype's name; none when the list does not name it.
    std::optional<std::string> getNameForSubtype(std::uint32_t subtype) const;
    std::size_t count() const { return names_.size(); }

  private:
    std::map<std::uint32_t, std::string> names_;
};

} // namespace scankit
