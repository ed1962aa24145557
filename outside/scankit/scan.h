// QDMScan: the kit's model of one scan (name, identifier, group, scope, configuration, schedule,
// progress counters and execution state) and the running of it through an executor. Scan
// clients and the scan server's workers derive from it (QDMIPCScan, ServerScan) and observe its
// properties under the keys of scan_keys.h.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include "outside/scankit/scan_configuration.h"
#include "outside/scankit/scan_item.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scankit {

class QDMScanExecutor;

class QDMScan {
  public:
    virtual ~QDMScan() = default;

    // The kit's `scan`: a new scan of the default group with an empty scope.
    static std::shared_ptr<QDMScan> scan();
    // A new identifier, unique on this machine (also used for requests that are not scans).
    static std::string uniqueIdentifier();

    const std::string& identifier() const;
    const std::string& name() const;
    void setName(std::string name);
    std::uint32_t group() const;
    void setGroup(std::uint32_t group);
    std::shared_ptr<QDMScanConfiguration> configuration() const;
    void setConfiguration(std::shared_ptr<QDMScanConfiguration> configuration);
    QDMScanScope& scope();
    bool isDestructive() const;
    bool isRunning() const;

    void start();
    void cancel();
    std::optional<std::string> getLocalLog() const;
    // The languages the scan's texts are to be localised in; empty for the system's.
    virtual std::vector<std::string> requestedLocalizations() const;

    std::uint64_t filesRemaining() const;
    std::uint64_t filesScanned() const;
    std::uint64_t largeFile() const;
    const std::string& largeFileName() const;
    std::uint64_t threats() const;
    std::uint64_t errors() const;
    std::uint32_t executionState() const;

    // Called by the kit: when the scan gets its executor, per live status (a dictionary under
    // the keys of scan_keys.h) and once when the run ends, after which it posts
    // QDMScanDidStopNotification. Overrides call these.
    virtual void setExecutor(std::shared_ptr<QDMScanExecutor> executor);
    virtual void updateStatusFromLiveStatus(const pl::Dictionary& status);
    virtual void scanExecutionCompletedWithStatus(const pl::Dictionary& status);
};

} // namespace scankit
