// QDMScan: the kit's model of one scan (name, identifier, group, owner, scope, configuration,
// schedule, progress counters, execution state, last run and log) and the running of it through
// an executor. Scan clients and the scan server's workers derive from it (QDMIPCScan,
// ClientScan, ServerScan).
//
// Every property under a key of scan_keys.h is observable: an observer hears the key with the
// old and the new value of each change, on the thread that made it, after the change. Changes
// of files remaining, files scanned or large file are followed by one of the derived amount
// completed (QDMScanAmountCompletedKey, percent), changes of the execution state by one of
// QDMScanIsRunningKey.
//
// Definitions ("<identifier>.plist" files) and the keyed archive share the kit's keys
// (scan_archive.h, README). The class methods that load definitions raise ns::Exception when a
// scan cannot be loaded.
//
// Threads: properties may be read and changed from any thread (a mutex guards them); a running
// scan is updated from its executor's kit thread. Observers must not block.
#pragma once

#include "outside/scankit/gjx_time.h"
#include "outside/scankit/scan_configuration.h"
#include "outside/scankit/scan_item.h"
#include "platform/notify/observer_registration.h"
#include "platform/plist/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace scankit {

class QDMScanExecutor;

// The weekly schedule of a scan, kept as read from its definition: day names (time_constants.h)
// and times of day (texts as GJXTime reads them, or dates). `days` is the kit's accessor of the
// day names.
struct QDMScanSchedule {
    bool enabled = false;
    std::vector<std::string> days;
    pl::Array times;

    bool isEnabled() const { return enabled; }
    // The times as GJXTime values, in order; entries GJXTime cannot read are left out.
    std::vector<GJXTime> timesAsArray() const;
    bool hasSchedule() const { return enabled && !days.empty() && !times.empty(); }
    bool isDayEnabled(std::string_view day) const;
    void enableDay(std::string_view day);
    void disableDay(std::string_view day);
    // Drops every time that reads as the same time of day as an earlier one; times GJXTime
    // cannot read stay.
    void removeDuplicateTimes();
    // The same enabled flag, the same days and the same times of day, whatever their order,
    // repeats or stored form.
    bool isEqualToSchedule(const QDMScanSchedule& other) const;
    // The first moment at or after `now` at which a scheduled day and time come round, counted
    // on the calendar of the process's time zone (fire_date.h); none without a schedule.
    std::optional<std::chrono::system_clock::time_point> nextExecutionTime(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // Field by field as stored; isEqualToSchedule is the comparison a user would make.
    friend bool operator==(const QDMScanSchedule&, const QDMScanSchedule&) = default;
};

class QDMScan : public std::enable_shared_from_this<QDMScan> {
  public:
    using PropertyObserver = std::function<void(std::string_view key, const pl::Value& oldValue,
                                                const pl::Value& newValue)>;

    // A scan of the default group with an empty scope, the default configuration and a new
    // unique identifier.
    QDMScan();
    virtual ~QDMScan();
    QDMScan(const QDMScan&) = delete;
    QDMScan& operator=(const QDMScan&) = delete;

    // The kit's `scan`.
    static std::shared_ptr<QDMScan> scan();
    // A new identifier, unique on this machine (also used for requests that are not scans).
    static std::string uniqueIdentifier();

    // Definitions (scan_definitions.cpp).
    static std::string defaultScanName();
    static std::string defaultScanIdentifier();
    // "Scan This Mac": group 1, all local volumes, the default configuration.
    static std::shared_ptr<QDMScan> defaultScan();
    // A transient scan of the user group for items chosen in a file manager.
    static std::shared_ptr<QDMScan> rightClickScan();
    // The system folder, then the calling user's; the default identifier gives defaultScan.
    static std::shared_ptr<QDMScan> scanWithIdentifier(const std::string& identifier);
    // The system folder, then that user's folder.
    static std::shared_ptr<QDMScan> scanWithIdentifierForUID(const std::string& identifier,
                                                             uid_t uid);
    static std::vector<std::string> systemScanIdentifiers();
    // The calling user's scans.
    static std::vector<std::string> userScanIdentifiers();
    static std::vector<std::string> allScanIdentifiers();
    // Writes the definition atomically: system scans (group 2) into the system folder, other
    // scans into their owner's folder. False with a reason on failure.
    bool saveScan(std::string* error = nullptr) const;
    // Removes the definition file where saveScan would write it; false when there was none.
    bool removeScanFromDisk() const;

    // The name the archive gives this object's class; subclasses answer their own.
    virtual std::string className() const { return "QDMScan"; }
    // The kit's keys of this scan (an archive's or definition's content, without "$class").
    virtual void encodeWithCoder(pl::Dictionary& coder) const;
    // Reads the kit's keys; raises ns::Exception (NSInvalidUnarchiveOperationException) when a
    // required key is missing or any key has the wrong type, leaving the scan unchanged.
    virtual void initWithCoder(const pl::Dictionary& coder);

    std::string identifier() const;
    void setIdentifier(std::string identifier);
    std::string name() const;
    void setName(std::string name);
    std::uint32_t group() const;
    void setGroup(std::uint32_t group);
    uid_t ownerUID() const;
    void setOwnerUID(uid_t owner);
    std::shared_ptr<QDMScanConfiguration> configuration() const;
    void setConfiguration(std::shared_ptr<QDMScanConfiguration> configuration);
    QDMScanSchedule schedule() const;
    void setSchedule(QDMScanSchedule schedule);
    // The scope belongs to the scan; edit it only while the scan is not running.
    QDMScanScope& scope() { return scope_; }
    const QDMScanScope& scope() const { return scope_; }
    bool isDestructive() const;
    bool isRunning() const { return executionState() != 0; }

    // The local log of a contextual (transient) scan, kept for this process by the scan's
    // description; empty when none was set.
    static void setLogPathForContextualScan(const std::string& path,
                                            const std::string& description);
    static std::string logPathForContextualScan(const std::string& description);

    // Runs the scan on a kit thread (scan_executor.h); nothing when it runs already. The scan
    // must be held by a shared_ptr.
    void start();
    // Stops a running scan; its completion status then says "ScanComplete" 0.
    void cancel();
    // The local log of the current or last run in this process, when one could be written.
    std::optional<std::string> getLocalLog() const;
    void setLocalLog(std::string path);
    // The languages the scan's texts are to be localised in; empty for the system's.
    virtual std::vector<std::string> requestedLocalizations() const { return {}; }

    std::uint64_t filesRemaining() const;
    std::uint64_t filesScanned() const;
    std::uint64_t largeFile() const;
    std::string largeFileName() const;
    std::uint64_t threats() const;
    std::uint64_t errors() const;
    std::uint32_t executionState() const;
    std::int64_t startedByPID() const;
    // How far the run has got: the percentage of its files scanned, 0 to
    // QDMScanAmountCompletedWhole (100), observable under QDMScanAmountCompletedKey.
    double amountCompleted() const;
    std::optional<pl::Date> lastScanned() const;
    std::string logPath() const;
    std::optional<std::string> lastLog() const;

    // Called by the kit: when the scan gets its executor, per live status (a dictionary under
    // the keys of scan_keys.h) and once when the run ends, after which it posts
    // QDMScanDidStopNotification. Overrides call these.
    virtual void setExecutor(std::shared_ptr<QDMScanExecutor> executor);
    std::shared_ptr<QDMScanExecutor> executor() const;
    virtual void updateStatusFromLiveStatus(const pl::Dictionary& status);
    virtual void scanExecutionCompletedWithStatus(const pl::Dictionary& status);

    // Observation: key "" hears every key. Dropping the handle stops it.
    [[nodiscard]] tavrel::notify::ObserverRegistration addObserver(std::string key,
                                                                   PropertyObserver observer);
    // Any observable key; null when unset.
    pl::Value valueForKey(std::string_view key) const;
    // Sets an observable value and announces the change (and derived ones); equal values
    // change nothing and announce nothing.
    void setValueForKey(std::string_view key, pl::Value value);

  private:
    struct Observer;
    struct ObserverList;
    struct Change {
        std::string key;
        pl::Value oldValue;
        pl::Value newValue;
    };
    // Under mutex_: records the change of one key and of the values derived from it.
    void changeLocked(std::string_view key, pl::Value value, std::vector<Change>& changes);
    double amountCompletedLocked() const;
    std::uint64_t counterLocked(std::string_view key) const;
    void announce(const std::vector<Change>& changes);

    mutable std::mutex mutex_; // guards everything below except scope_
    pl::Dictionary values_;    // observable values by key
    std::shared_ptr<QDMScanConfiguration> configuration_;
    QDMScanSchedule schedule_;
    std::shared_ptr<QDMScanExecutor> executor_;
    // Shared with the registrations, which may outlive the scan.
    std::shared_ptr<ObserverList> observers_;
    QDMScanScope scope_;
};

} // namespace scankit
