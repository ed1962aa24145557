// QDMScanExecutor: runs a scan's items through the engine and posts one QDMEventNotification
// per event (event_keys.h, threat_keys.h), its texts localised by the localizer it is given.
// The scan server's ad-hoc executor derives from it.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include <memory>

namespace scankit {

// Localises the texts of events; the scan server's ScanLocalization implements it.
class QDMScanLocalizer {
  public:
    virtual ~QDMScanLocalizer() = default;
};

class QDMScanExecutor {
  public:
    virtual ~QDMScanExecutor() = default;

    void setLocalizer(std::shared_ptr<QDMScanLocalizer> localizer);
};

} // namespace scankit
