// QDMOrvexAdaptor: feeds single paths to the engine on behalf of an executor, outside any scan
// object (the scan server's background scans and on-access clean-ups), and turns the engine's
// location texts into readable ones.
//
// Each path is scanned like a scan's file (file_scanner.h): a folder is walked, no link in the
// path itself is followed, links are not followed out of the item path the adaptor was
// configured with, the executor's configuration
// decides the actions, and events go out through the executor. The engine instance is made on
// the first scan; when it cannot be made, one fatal-error event per job says why.
//
// Threads: one adaptor is used by one thread at a time (the worker's background thread).
#pragma once

#include "outside/scankit/scan_executor.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scankit {

class EngineSession;

// One item to scan: the engine's item record, cleared, with the path's file-system
// representation.
struct QDMScanItemRecord {
    std::string path;
};

class QDMOrvexAdaptor {
  public:
    QDMOrvexAdaptor();
    ~QDMOrvexAdaptor();
    QDMOrvexAdaptor(const QDMOrvexAdaptor&) = delete;
    QDMOrvexAdaptor& operator=(const QDMOrvexAdaptor&) = delete;

    // Only paths under itemPath are scanned.
    void configureWithExecutorItemPath(std::shared_ptr<QDMScanExecutor> executor,
                                       const std::string& itemPath);
    // Scans inside archives unless the executor's configuration says otherwise.
    void setArchiveScanning(bool enabled);
    // Scans one item; events go out through the executor.
    void scanInfoWithExecutor(const QDMScanItemRecord& item, QDMScanExecutor& executor);
    // Ends the current job: the next one reports a failing engine again.
    void currentScanFinished();

    // A readable form of the engine's location text (the part after the file path): archive
    // members stay "/"-separated, control characters and bytes that are not UTF-8 become "?".
    static std::string stringForLocation(std::string_view location);

  private:
    std::weak_ptr<QDMScanExecutor> executor_;
    std::string itemPath_ = "/";
    std::optional<bool> archiveScanning_;
    std::unique_ptr<EngineSession> session_;
    bool fatalReported_ = false;
};

} // namespace scankit
