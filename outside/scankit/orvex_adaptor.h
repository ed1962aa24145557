// QDMOrvexAdaptor: feeds single paths to the engine on behalf of an executor, outside any scan
// object (the scan server's background scans and on-access clean-ups), and turns the engine's
// location texts into readable ones.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "outside/scankit/scan_executor.h"

#include <memory>
#include <string>
#include <string_view>

namespace scankit {

// One item to scan: the engine's item record, cleared, with the path's file-system
// representation.
struct QDMScanItemRecord {
    std::string path;
};

class QDMOrvexAdaptor {
  public:
    void configureWithExecutorItemPath(std::shared_ptr<QDMScanExecutor> executor,
                                       const std::string& itemPath);
    void setArchiveScanning(bool enabled);
    // Scans one item; events go out through the executor.
    void scanInfoWithExecutor(const QDMScanItemRecord& item, QDMScanExecutor& executor);
    void currentScanFinished();
    // A readable form of the engine's location text (the part after the file path).
    static std::string stringForLocation(std::string_view location);
};

} // namespace scankit
