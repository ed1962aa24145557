// ScanServer: the scan server's dispatch of on-demand and scheduled scans. It serves the scan
// socket "/var/run/com.tavrel.kvq.scan" (every local user may connect), keeps one ScanConnection
// per scan identifier, hands each start to the worker of the right identity (ScanWorkerPool),
// relays what workers report to every client attached to the scan, turns threat reports into
// threat-list entries, and answers the scan questions of the menu-bar agent.
//
// Who may do what (the peer's kernel-verified uid decides, never the message):
// - start: a client of the scan's owner, or root, with an archive of the scan the message names;
//   a plain client never starts the identifier of a definition its user finds and does not own.
//   A plain client scans in a worker of its own uid and gid unless its authorization form proves
//   the scanning right ("passive", or "destructive" for a scan that moves or cleans files), in
//   which case the root worker runs it. A start that finds another owner's scan running under the
//   identifier is refused, never attached to it;
// - attach (connect, or a start that finds the scan running) and so watch a scan: root, the
//   scan's owner, or anyone for the scan of all local drives (group 1) and system scans (2). A
//   plain client's connect to an identifier that neither runs nor names a definition it may watch
//   is answered "ScanIdle" and leaves no record; a connection attaches to at most
//   kMaxScansPerConnection scans;
// - cancel: an attached client that is root, the owner, or the client that started the scan;
//   for a system scan also one whose form proves "com.tavrel.zrc.StopScan";
// - delete a definition: root, the scan's owner, or a holder of
//   "com.tavrel.scanning.destructive"; a system scan's also a holder of
//   "com.tavrel.zrc.DeleteScan". A running scan is never deleted.
// The server defines both system-scan rights ("authenticate-admin") when they are undefined.
// Refusals are "ScanError" replies. At most kMaxConnectionsPerUser scan-socket connections per
// plain uid (each connection that is answered has an output thread); root is never refused, and
// is served on the socket's root-only twin as well (capped_accept.h).
//
// Seams for the services that join later: the server notifier (log and scan-end records), the
// scheduler (unscheduling deleted scans), the threat-list server's rescans, and the Distributed
// Objects service "TavrelScanServer", which answers with the queries below.
//
// Threads: everything runs on the scan server's main run-loop thread: the scan socket's
// connections, the worker connections and the queries. The scan table has that one thread, so
// it needs no lock.
#pragma once

#include "clients/scanserver/capped_accept.h"
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "platform/notify/local_center.h"
#include "platform/plist/value.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/notifier/server_notifier.h"
#include "scanserver/server/scan_connection.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace scankit {
class QDMScan;
}

namespace tavrel::quarantine {
class QuarantineThreatList;
}

namespace tavrel::scanserver {

using scanclient::kKVQScanServerStartingNotification;
using scanclient::kKVQSystemScansRemovedNotification;
inline constexpr std::size_t kMaxConnectionsPerUser = 64;
// Scans one connection may be attached to: a client follows its own scan, a desktop application
// a scan per connection; past this, attaching is refused.
inline constexpr std::size_t kMaxScansPerConnection = 64;

// Texts of error replies.
inline constexpr std::string_view kStartWithoutScanData =
    "StartScan message sent without scan data";
inline constexpr std::string_view kStartWithInvalidScanData =
    "StartScan message sent with invalid scan data";
inline constexpr std::string_view kStartWithInvalidUser =
    "StartScan message with invalid client user ID";
inline constexpr std::string_view kStartWithInvalidForm =
    "StartScan message with invalid ScanningAuthorizationForm";
inline constexpr std::string_view kCancelWithoutIdentifier =
    "ScanServer cancelScan sent without a scan identifier";
inline constexpr std::string_view kCancelUnknownIdentifier =
    "ScanServer cancelScan sent with unknown scan identifier";
inline constexpr std::string_view kCancelByDifferentClient =
    "ScanServer cancelScan sent by different client";
inline constexpr std::string_view kCancelNotPermitted =
    "ScanServer cancelScan sent by a client that may not cancel the scan";
inline constexpr std::string_view kConnectNotPermitted =
    "ScanServer connectScan sent by a client that may not watch the scan";
inline constexpr std::string_view kStartAttachNotPermitted =
    "ScanServer startScan sent by a client that may not watch the scan";
inline constexpr std::string_view kStartIdentifierHeld =
    "ScanServer startScan sent for a scan identifier another owner's scan runs under";
inline constexpr std::string_view kAttachLimitReached =
    "ScanServer client attached to too many scans";
inline constexpr std::string_view kDeleteNotPermitted =
    "ScanServer deleteScan sent by a client that may not delete the scan";

// A user's worker runs as the user, who may not give a file to a group it is not in, so the
// server gives the scan log a user's worker announced at `path` the administrators' group, as
// root's logs have it: the owner and the administrators read every scan's log, nobody else. Only
// a regular, non-executable file of `owner` in that user's scan-log folder, reached without
// following a link, is changed (the file the walk checked, whatever is renamed meanwhile). True
// when the log has that group afterwards; a refusal or failure is logged.
bool giveScanLogToAdministrators(const std::string& path, uid_t owner);

// The scheduler's call (the scheduler service provides it).
class ScanServerScheduler {
  public:
    virtual ~ScanServerScheduler() = default;
    virtual void unscheduleScanWithIdentifier(const std::string& identifier) = 0;
};

// The threat-list server's rescans (the quarantine server provides them).
class ScanServerRescans {
  public:
    virtual ~ScanServerRescans() = default;
    virtual bool isRescan(const std::string& scanIdentifier) = 0;
    virtual void rescanAllThreatsAfterFullRootScanCompleted(bool rootWorker) = 0;
};

class ScanServer final : public scanclient::IPCConnectionDelegate, public ScanWorkerDelegate {
  public:
    // threatList may be null (no threat is then listed); both must outlive the server.
    ScanServer(RunLoop& loop, ScanWorkerPool& pool, quarantine::QuarantineThreatList* threatList);
    ~ScanServer() override;
    ScanServer(const ScanServer&) = delete;
    ScanServer& operator=(const ScanServer&) = delete;

    // Start-up: the scan socket (raises ns::Exception "could not create server socket"), the
    // rights, the version dictionary, then "KVQScanServerStarting".
    void start();
    // Closes every client connection and removes the scan socket.
    void stop();

    void setNotifier(ScanEventNotifier* notifier) { notifier_ = notifier; }
    void setScheduler(ScanServerScheduler* scheduler) { scheduler_ = scheduler; }
    void setRescans(ScanServerRescans* rescans) { rescans_ = rescans; }

    // Queries of the "TavrelScanServer" service.
    bool shouldDisplayActiveScanAnimationForUID(std::uint32_t uid) const;
    bool isScanLocalDrivesRunningForUID(std::uint32_t uid) const;
    pl::Dictionary getVersionInfo() const { return versionInfo_; }

    // Makes the scan dispatch the worker's delegate, watching for its end as for the workers it
    // starts scans on: the threat events of work others hand that worker (clean-ups, rescans)
    // then reach the threat list as a scan's do.
    void becomeDelegateOfWorker(const std::shared_ptr<ScanWorker>& worker);

    std::size_t connectionCount() const { return clientConnections_.size(); }
    std::size_t scanCount() const { return scanDictionary_.size(); }
    bool hasScanWorkerClientForServerIdentifier(const std::string& identifier) const;

    void connectionTerminated(scanclient::IPCConnection& connection) override;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override;
    void scanWorkerDidReceiveMessage(ScanWorker& worker, const pl::Dictionary& message) override;

  private:
    using ClientPtr = std::shared_ptr<scanclient::IPCConnection>;

    void startAccepting();
    void connectScan(const pl::Dictionary& message, const ClientPtr& client);
    // A definition the client's user finds under the identifier that it may watch.
    bool mayWatchDefinition(const std::string& identifier,
                            const scanclient::IPCConnection& client) const;
    // Attaches within the connection's kMaxScansPerConnection; false when at the bound.
    bool attachClient(ScanConnection& record, const ClientPtr& client);
    void detachClient(ScanConnection& record, const scanclient::IPCConnection* client);
    std::optional<std::string> startScan(const pl::Dictionary& message, const ClientPtr& client);
    // The archived scan of a start, exactly of the IPC scan class; none otherwise.
    std::shared_ptr<scankit::QDMScan> decodeStartedScan(const pl::Data& archive,
                                                        const ClientPtr& client) const;
    // The error text refusing a start of that scan under the identifier by that client, if any.
    std::optional<std::string_view> startRefusal(const std::string& identifier,
                                                 const scankit::QDMScan& scan,
                                                 const ClientPtr& client) const;
    // A start that finds the identifier running: a snapshot when it is the same owner's scan.
    std::optional<std::string> attachToRunningScan(ScanConnection& record,
                                                   const std::string& identifier,
                                                   const scankit::QDMScan& scan,
                                                   const ClientPtr& client);
    void cancelScan(const pl::Dictionary& message, const ClientPtr& client);
    void deleteScan(const pl::Dictionary& message, const ClientPtr& client);
    void sendScanErrorMessage(std::string_view text, const ClientPtr& client,
                              const std::string* identifier = nullptr);
    // The worker for a start, or none after an error reply.
    std::shared_ptr<ScanWorker> chooseWorker(const pl::Dictionary& message, bool destructive,
                                             const ClientPtr& client);
    // After a start: clients attached before the owner was known that may not watch leave.
    void detachClientsThatMayNotWatch(ScanConnection& record, const std::string& identifier);
    ScanConnection& recordFor(const std::string& identifier);
    void removeScanWorker(const ScanWorker* worker);
    void removeScanWorkerForIdentifier(const std::string& identifier);
    void removeClient(const scanclient::IPCConnection* client);
    void scanWorkerDidTerminate(const ScanWorker* worker);
    void reportScanStopped(const std::string& identifier, const ScanConnection& record);
    void handleScanStopped(ScanWorker& worker, const std::string& identifier,
                           const pl::Dictionary& message);
    void createElevatedScanningRights();

    RunLoop& loop_;
    ScanWorkerPool& pool_;
    quarantine::QuarantineThreatList* threatList_;
    ScanEventNotifier* notifier_ = nullptr;
    ScanServerScheduler* scheduler_ = nullptr;
    ScanServerRescans* rescans_ = nullptr;

    scanclient::CappedAcceptor acceptor_;
    std::map<const scanclient::IPCConnection*, ClientPtr> clientConnections_;
    std::set<std::string> fullScanIDs_;
    std::map<std::string, ScanConnection> scanDictionary_;
    // Scans each client connection is attached to (kMaxScansPerConnection).
    std::map<const scanclient::IPCConnection*, std::size_t> attachedScanCounts_;
    std::map<const ScanWorker*, notify::LocalNotificationCenter::Registration> workerObservations_;
    pl::Dictionary versionInfo_;
    // The main run-loop thread that made the server; the scan table is checked against it.
    ThreadAffinity affinity_;
};

} // namespace tavrel::scanserver
