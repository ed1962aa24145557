// KVQPXRScanner: the names of controlled-application subtypes, read from the subtype list the
// product installs ("/Library/Tavrel Anti-Virus/pxr.xml").
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scankit {

class KVQPXRScanner {
  public:
    // The kit's initWithPath:.
    explicit KVQPXRScanner(const std::string& path);
    // The subtype's name; none when the list does not name it.
    std::optional<std::string> getNameForSubtype(std::uint32_t subtype) const;
};

} // namespace scankit
