// Scans one file for an executor and acts on what it finds: opens it safely, runs it through an
// engine session, applies the configured actions (disinfect and check, move or delete), and
// posts the threat and error events through the executor.
//
// For: the scan executor's runs and the engine adaptor. Threads: the caller's, one file at a
// time.
#pragma once

#include "outside/scankit/engine_session.h"
#include "outside/scankit/scan_configuration.h"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>

namespace scankit {

class QDMScanExecutor;

// Files this large show as the scan's large file while they are scanned.
inline constexpr std::uint64_t kLargeFileSize = 20 * 1024 * 1024;

// How a file to scan is opened: never through a link, and never waiting, so a FIFO or device put
// in a file's place cannot hang the scan.
inline constexpr int kOpenForScan = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Keys of the kit's threat serialisation (README).
inline constexpr std::string_view kSerialisationVersionKey = "SerialisationVersion";
inline constexpr std::int64_t kSerialisationVersion = 1;

struct FileScanOutcome {
    bool scanned = false;      // the engine read the file
    std::uint32_t threats = 0; // threat events posted
    std::uint32_t errors = 0;  // error events posted
};

class FileScanner {
  public:
    // Called when a large file starts (its path) and ends (empty).
    using LargeFileCallback = std::function<void(const std::string& path)>;

    FileScanner(QDMScanExecutor& executor, EngineSession& session,
                const QDMScanConfiguration& configuration);

    void setLargeFileCallback(LargeFileCallback callback) { largeFile_ = std::move(callback); }
    // Called from the engine's progress callbacks (at least once per MiB read).
    void setProgressCallback(std::function<void()> callback) { progress_ = std::move(callback); }

    // Scans the regular file `name` in the open folder `folder` (path: its whole path).
    FileScanOutcome scanFileAt(int folder, const std::string& name, const std::string& path);
    // An error event for a path that could not be opened, its reason the system's text for
    // `error` (errno).
    void reportUnreadable(const std::string& path, int error);

    pl::Dictionary errorEvent(std::uint32_t number, const std::string& path) const;

  private:
    QDMScanExecutor& executor_;
    EngineSession& session_;
    const QDMScanConfiguration& configuration_;
    LargeFileCallback largeFile_;
    std::function<void()> progress_;
};

// A fatal-error event (0 virus data, 1 engine, 2 start).
pl::Dictionary fatalErrorEvent(std::uint32_t number, const std::string& reason);

} // namespace scankit
