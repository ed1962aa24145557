// QDMScanConfiguration: the options of one scan (scan_keys.h: archives, controlled applications,
// automatic disinfection, what to do with infected files), as the executors read them.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "platform/plist/value.h"

namespace scankit {

class QDMScanConfiguration {
  public:
    const pl::Dictionary& configOptions() const;
    void setConfigOptions(pl::Dictionary options);
};

} // namespace scankit
