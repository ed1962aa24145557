// ScanConnection: the scan server's record of one scan identifier: the clients attached to it,
// the worker running it (held by a lease), who started it, and the last status its worker
// reported. A record exists while it has an attached client or a worker.
//
// Not for: decisions (the scan dispatch makes them). Threads: the scan server's main thread.
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/plist/value.h"
#include "scanserver/workerpool/scan_worker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::scanserver {

class ScanConnection {
  public:
    ScanConnection() = default;

    ScanWorker* worker() const { return worker_.get(); }
    const std::shared_ptr<ScanWorker>& sharedWorker() const { return worker_.shared(); }
    void setWorker(std::shared_ptr<ScanWorker> worker) { worker_ = WorkerLease(std::move(worker)); }
    void clearWorker() { worker_.reset(); }

    const std::vector<std::shared_ptr<scanclient::IPCConnection>>& clientConnections() const {
        return clientConnections_;
    }
    // Ignores none and a client already present.
    void addClientConnection(const std::shared_ptr<scanclient::IPCConnection>& client);
    // Ignores a client not present.
    void removeClientConnection(const scanclient::IPCConnection* client);
    bool hasClient(const scanclient::IPCConnection* client) const;
    void sendMessageToClients(const pl::Dictionary& message) const;

    bool cancelling = false;
    std::int64_t startedByPID = 0;
    // The client whose disconnection cancels the scan; not owned.
    const scanclient::IPCConnection* terminatesWorker = nullptr;
    // The client that started the running scan (it may cancel it); not owned.
    const scanclient::IPCConnection* startingClient = nullptr;
    std::uint32_t ownerUID = 0;
    std::int32_t group = 4;
    // Set by a start: until then nobody owns the record and anyone may wait on it.
    bool ownerKnown = false;
    // The running scan's name as its start gave it, and the reason of the fatal error its worker
    // reported for this run (empty while none), for the product log's word of a stopped scan.
    std::string name;
    std::string stopReason;

    // The seven status values a worker reports.
    std::int64_t executionState = 0;
    std::int64_t threats = 0;
    std::int64_t errors = 0;
    std::int64_t filesRemaining = 0;
    std::int64_t filesScanned = 0;
    std::int64_t largeFile = 0;
    std::string largeFileName;

    // Whether a client of that peer may attach to, and so watch, this scan: root, the owner, or
    // anyone for the scan of all local drives and system scans.
    bool mayWatch(const scanclient::IPCConnection& client) const;
    // The status snapshot of connect and of a second start.
    pl::Dictionary progressSnapshot() const;
    // Copies each of the seven status keys present in the message.
    void cacheScanConnectionInformationFromMessage(const pl::Dictionary& message);

  private:
    WorkerLease worker_;
    std::vector<std::shared_ptr<scanclient::IPCConnection>> clientConnections_;
};

} // namespace tavrel::scanserver
