// The two text formats of the engine's virus data (described in outside/orvex/README.md): the
// container, which names the data version and date, lists the data files with their SHA-256
// checksums and names the archive types with the options that switch them; and a data file, a
// header followed by one signature per line.
//
// Not for: reading the files (data_loader.h) or matching (content_matcher.h).
#pragma once

#include "outside/orvex/engine/signature.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Option names travel in 32-byte buffers.
inline constexpr std::size_t kLongestOptionName = 31;

struct DataFileEntry {
    std::string name;
    std::array<std::uint8_t, 32> checksum{};
};

struct ArchiveTypeEntry {
    std::string type;       // "zip", "gzip"
    std::string optionName; // the engine option that switches scanning inside it
};

struct ContainerInfo {
    std::string dataVersion;
    CalendarDate releaseDate;
    std::vector<DataFileEntry> dataFiles;
    std::vector<ArchiveTypeEntry> archiveTypes;
};

struct EngineVersionNumber {
    int major = 0;
    int minor = 0;
    auto operator<=>(const EngineVersionNumber&) const = default;
};

struct DataFileContent {
    std::optional<CalendarDate> date;
    std::optional<EngineVersionNumber> minimumEngine;
    std::vector<Signature> signatures;
};

std::optional<ContainerInfo> parseContainer(std::string_view text, std::string* error);
std::optional<DataFileContent> parseDataFile(std::string_view text, std::string* error);

} // namespace orvex
