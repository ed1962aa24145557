// The loaded virus data: what the data files hold, indexed for matching, and what the version
// queries report about them. One data set is shared by every engine instance of the process; a
// reload builds a new one and swaps it in whole, so a scan keeps the data set it started with.
#pragma once

#include "outside/orvex/engine/content_matcher.h"
#include "outside/orvex/engine/data_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct DataFileState {
    std::string path;
    std::uint32_t state = ORVEX_JDF_STATE_LOADED;
    std::uint32_t signatureCount = 0;
};

struct DataSet {
    std::string dataVersion;
    CalendarDate releaseDate;
    std::string containerPath;
    std::vector<DataFileState> files;
    std::vector<ArchiveTypeEntry> archiveTypes;
    std::vector<Signature> signatures;
    SignatureIndex index;
    std::uint32_t threatCount = 0;

    // The option that switches scanning inside an archive type, or nullptr when the data does
    // not name the type (the engine then does not look inside it).
    const std::string* archiveOption(std::string_view type) const;
};

// The data set in force, or null before the first successful load.
std::shared_ptr<const DataSet> currentDataSet();
void replaceDataSet(std::shared_ptr<const DataSet> data);

} // namespace orvex
