// QDMVirusDataReader: the engine and virus-data versions of the installed data, as the scan
// server publishes them: {"EngineVersion", "DataVersion" (texts), "ThreatCount" (number)}, the
// same keys as the engine scanning service's "OrvexVersion". Reading loads the data in an
// engine instance of its own; an empty dictionary when the engine or its data cannot be used.
//
// Threads: any thread.
#pragma once

#include "platform/plist/value.h"

#include <string_view>

namespace scankit {

inline constexpr std::string_view kVersionEngineKey = "EngineVersion";
inline constexpr std::string_view kVersionDataKey = "DataVersion";
inline constexpr std::string_view kVersionThreatCountKey = "ThreatCount";

class QDMVirusDataReader {
  public:
    pl::Dictionary versionDictionary() const;
};

} // namespace scankit
