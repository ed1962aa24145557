// QDMCleanupExecutor: cleans up threats that carry their serialisation (threat_keys.h), one after
// the other on a kit thread of its own, telling its client the details of each threat's clean-up
// and then that it is finished.
//
// The serialisation only says where to look: the executor never acts on its word. For each
// threat it opens the file the serialisation names, which must be one of the threat's own
// component files and still the same file (device and inode) as when it was scanned, without
// following links; scans it again; and acts only on the threats of that name at that place that
// the engine finds there now: disinfect and check again (action 1, else 5; 4 when the engine
// cannot disinfect), then, for a file still infected, the configuration's infected-file action
// (move 2/6 or delete 3/7; the clean-up configuration has none, so the file stays). A threat
// whose file is gone, replaced, no longer infected by it, or whose serialisation does not match
// is reported with no actions and nothing is touched.
//
// Reported details: the threat as given, with QDMThreatActions holding only the actions of this
// clean-up, its component updated (disinfection result, new place after a move), the
// serialisation dropped once the file left its place, and the event keys of a threat event.
//
// Threads: constructed, started and destroyed on one thread; the client hears everything on the
// kit thread. Destroying the executor stops the run between threats and waits for it.
#pragma once

#include "outside/scankit/scan_configuration.h"
#include "platform/plist/value.h"

#include <atomic>
#include <memory>
#include <thread>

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
    // The configuration of clean-ups, also of scans that clean up threats by scanning their
    // files again: archives and controlled applications scanned, infected files disinfected and
    // otherwise left where they are.
    static std::shared_ptr<QDMScanConfiguration> cleanupConfiguration();

    // The kit's initWithThreatList:client:; the client is not owned and must outlive the run.
    QDMCleanupExecutor(pl::Array threatList, QDMCleanupExecutorClient& client);
    // The same with another configuration's actions for files still infected.
    QDMCleanupExecutor(pl::Array threatList, QDMCleanupExecutorClient& client,
                       std::shared_ptr<QDMScanConfiguration> configuration);
    ~QDMCleanupExecutor();
    QDMCleanupExecutor(const QDMCleanupExecutor&) = delete;
    QDMCleanupExecutor& operator=(const QDMCleanupExecutor&) = delete;

    // Starts the run; nothing when started before.
    void start();
    // Waits for the run to end (at once when none was started).
    void waitUntilFinished();

  private:
    void run();

    pl::Array threatList_;
    QDMCleanupExecutorClient& client_;
    std::shared_ptr<QDMScanConfiguration> configuration_;
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
};

} // namespace scankit
