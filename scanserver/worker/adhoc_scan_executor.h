// AdHocScanExecutor: the executor of the worker's background file scans ("FileScanRequest", the
// scan server's clean-up scans of on-access detections). It scans single paths through the kit's
// QDMOrvexAdaptor (item path "/", archives on) with a configuration of its own, which a job may
// replace for its duration ("QDMScanConfigurationOptions"), and remembers which job it is
// scanning so that its events can be tagged with the job's "ScanIdentifier".
//
// Not for: the job queue and thread (background_scan_queue.h), scans of "ScanStart".
// Threads: made and used by the worker's background scanning thread only; its events are posted
// on that thread. cancel() (of the kit's executor) may come from any thread.
#pragma once

#include "outside/scankit/orvex_adaptor.h"
#include "outside/scankit/scan_configuration.h"
#include "outside/scankit/scan_executor.h"
#include "platform/plist/value.h"

#include <memory>
#include <optional>
#include <string>

namespace tavrel::scanworker {

class AdHocScanExecutor final : public scankit::QDMScanExecutor {
  public:
    static std::shared_ptr<AdHocScanExecutor> create();

    // Scans every path of the job's "Filenames" in order with the job's options (or the default
    // ones); the job's identifier is serverIdentifier() meanwhile. False when cancelled.
    bool scanJob(const pl::Dictionary& job);
    // The identifier of the job being scanned; none between jobs.
    const std::optional<std::string>& serverIdentifier() const { return serverIdentifier_; }

    // Use create().
    AdHocScanExecutor() = default;

  private:
    scankit::QDMOrvexAdaptor orvexAdaptor_;
    std::shared_ptr<scankit::QDMScanConfiguration> configuration_;
    std::optional<std::string> serverIdentifier_;
};

} // namespace tavrel::scanworker
