// QDMVirusDataReader: the engine and virus-data versions of the installed data, as the scan
// server publishes them.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "platform/plist/value.h"

namespace scankit {

class QDMVirusDataReader {
  public:
    pl::Dictionary versionDictionary() const;
};

} // namespace scankit
