// QDMCleanupExecutor: cleans up threats that carry their serialisation (threat_keys.h) without
// scanning again, telling its client the details of each threat's clean-up and then that it is
// finished.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "outside/scankit/scan_configuration.h"
#include "platform/plist/value.h"

#include <memory>

namespace scankit {

class QDMCleanupExecutorClient {
  public:
    virtual ~QDMCleanupExecutorClient() = default;
    // Once per threat: its threat event after the clean-up.
    virtual void cleanupExecutorThreatCleanupDetails(const pl::Dictionary& details) = 0;
    // Once, after the last threat.
    virtual void cleanupExecutorFinished() = 0;
};

class QDMCleanupExecutor {
  public:
    // The configuration of scans that clean up threats by scanning their files again.
    static std::shared_ptr<QDMScanConfiguration> cleanupConfiguration();

    // The kit's initWithThreatList:client:; the client is not owned and must outlive the run.
    QDMCleanupExecutor(pl::Array threatList, QDMCleanupExecutorClient& client);
    void start();
};

} // namespace scankit
