// KVQQuarantineServer: the quarantine socket "/var/run/com.tavrel.kvq.quarantine", where the
// quarantine manager (any local process may connect) reads the threat list, asks for threats to
// be cleaned up or removed, and asks for a rescan; and the threat list's listener, which pushes
// every new, changed, resolved and removed threat to every connection.
//
// Who may do what, decided for the kernel-verified peer of each connection, never on a client's
// word: anyone reads the list and asks for a rescan; clean-ups and removals need a privileged
// connection: a root peer, or one whose stored authorization form ("AuthorizationExternalForm",
// the latest a message carried) proves "com.tavrel.cleanup" for that very peer process. The form
// is tested at every decision; a form that fails is dropped. Lists for connections that are not
// privileged go through the file-access filter of client_update.h.
//
// A clean-up request is run by the root worker ("CleanupThreats"); its client gets exactly one
// "CleanupFinished": when the worker answers, or, failed, when the worker ends. Other messages of
// the worker carrying the request id (the clean-up scan's "ScanStopped") do not end it.
//
// Limits: at most kMaxQuarantineConnectionsPerUser connections per plain uid (each that is
// answered has an output thread); root is also served on the socket's root-only twin
// (capped_accept.h); a client that stops reading loses its connection (scanclient::IPCConnection).
//
// Not for: the threat list itself (scanserver/quarantine), the rescans (behind
// QuarantineRescanControl), what a worker does with the requests (scanserver/worker).
// Threads: the scan server's main thread only: accepting, the connections' messages, the
// worker notifications and the threat list's calls.
#pragma once

#include "clients/scanserver/capped_accept.h"
#include "clients/scanserver/ipc_connection.h"
#include "platform/notify/local_center.h"
#include "platform/plist/value.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/qserver/client_update.h"
#include "scanserver/quarantine/rescan_control.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::qserver {

inline constexpr std::size_t kMaxQuarantineConnectionsPerUser = 64;

class KVQQuarantineServer final : public scanclient::IPCConnectionDelegate,
                                  public quarantine::ThreatListListener {
  public:
    // Makes the scan dispatch the delegate of a worker, so that the threat events of a clean-up
    // reach the threat list as a scan's do.
    using ScanDispatcherAdoption =
        std::function<void(const std::shared_ptr<scanserver::ScanWorker>&)>;

    // The threat list and the pool must outlive the server.
    KVQQuarantineServer(RunLoop& loop, quarantine::QuarantineThreatList& threatList,
                        scanserver::ScanWorkerPool& pool, ScanDispatcherAdoption adoptWorker);
    ~KVQQuarantineServer() override;
    KVQQuarantineServer(const KVQQuarantineServer&) = delete;
    KVQQuarantineServer& operator=(const KVQQuarantineServer&) = delete;

    // Not owned; null for none (rescan requests are then ignored).
    void setRescanControl(quarantine::QuarantineRescanControl* rescans) { rescans_ = rescans; }

    // Listens at the quarantine socket, its file made mode 0777 so that every local user may
    // connect, and at its root-only twin, mode 0700 (capped_accept.h). Raises ns::Exception
    // "NSInternalInconsistencyException" "could not create server socket". Nothing when running.
    void startServer();
    // Drops every connection and pending request without replies, and removes the socket.
    void stopServer();
    bool isRunning() const { return acceptor_.isListening(); }

    // Relays (device control, web blocks): the message as it is, to root connections only.
    void sendToRootConnections(const pl::Dictionary& message);

    std::size_t connectionCount() const { return clients_.size(); }
    std::size_t pendingCleanupCount() const { return workerRequests_.size(); }

    // quarantine::ThreatListListener
    void threatsListed(const std::vector<std::uint64_t>& identifiers) override;
    void threatResolved(const pl::Dictionary& finalThreat) override;
    void threatsRemoved(const std::vector<std::uint64_t>& identifiers,
                        quarantine::ThreatRemovalReason reason) override;

    // scanclient::IPCConnectionDelegate
    void connectionTerminated(scanclient::IPCConnection& connection) override;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override;

  private:
    using ClientPtr = std::shared_ptr<scanclient::IPCConnection>;

    struct Client {
        ClientPtr connection;
        std::optional<pl::Data> authorization;
        std::unique_ptr<KVQQuarantineClientUpdate> updater;
    };
    // One clean-up request, from "CleanupThreats" to its "CleanupFinished".
    struct CleanupRequest {
        ClientPtr connection;
        pl::Array threats;
        scanserver::WorkerLease worker;
    };
    // Counted: clean-up requests share the observation of their worker.
    struct WorkerObservation {
        int count = 0;
        notify::LocalNotificationCenter::Registration messages;
        notify::LocalNotificationCenter::Registration termination;
    };

    void startAccepting();
    bool clientIsAuthorized(Client& client);
    void sendThreatsWithIDs(const std::vector<std::uint64_t>& identifiers, Client& client);
    void cleanupThreats(const pl::Dictionary& message, Client& client);
    void removeThreats(const pl::Dictionary& message);
    void sendCleanupFinished(const CleanupRequest& request, const std::string& requestID,
                             bool failed);
    void observeWorker(const std::shared_ptr<scanserver::ScanWorker>& worker);
    void stopObservingWorker(const scanserver::ScanWorker* worker);
    void scanWorkerNotification(const scanserver::ScanWorker* worker,
                                const pl::Dictionary& message);
    void scanWorkerTerminatedNotification(const scanserver::ScanWorker* worker);

    RunLoop& loop_;
    quarantine::QuarantineThreatList& threatList_;
    scanserver::ScanWorkerPool& pool_;
    ScanDispatcherAdoption adoptWorker_;
    quarantine::QuarantineRescanControl* rescans_ = nullptr;

    scanclient::CappedAcceptor acceptor_;
    std::map<const scanclient::IPCConnection*, Client> clients_;
    std::map<std::string, CleanupRequest> workerRequests_;
    std::map<const scanserver::ScanWorker*, WorkerObservation> workerObservationCount_;
    // The main run-loop thread that made the server; connections and relays are checked there.
    ThreadAffinity affinity_;
};

} // namespace tavrel::qserver
