// Loading the virus data for the process: the container and the data files it lists, read
// through the host's exported file functions, checked against their checksums, parsed and
// indexed. The caller swaps the result in (data_set.h).
#pragma once

#include "outside/orvex/engine/data_set.h"

#include <ctime>
#include <memory>

namespace orvex {

// The engine's own version, reported to hosts and compared with a data file's "MinEngine".
inline constexpr EngineVersionNumber kEngineVersion{3, 2};
// Extended version: build 5, no revision (the low half 0xffff).
inline constexpr std::uint32_t kExtendedEngineVersion = (5u << 16) | 0xffffu;

// Data files dated longer ago than this are in use but outdated.
inline constexpr int kOutdatedAfterDays = 90;

struct LoadOutcome {
    ORVEX_RESULT result = ORVEX_S_OK;
    std::shared_ptr<const DataSet> data; // null when result is a failure
};

// Results: ORVEX_S_OK; ORVEX_S_DATA_WARNING when partial data is allowed and a data file is
// missing or damaged (it is left out); ORVEX_E_MAIN_DATA_MISSING, ORVEX_E_DATA_FILE_MISSING or
// ORVEX_E_DATA_CORRUPT otherwise.
LoadOutcome loadVirusData(bool partialDataAllowed, std::time_t now);

} // namespace orvex
