// KVQQuarantineClientUpdate: the threat lists one quarantine connection receives. A privileged
// connection gets the threats as they are (sendThreatListWithIDs); any other gets them through
// the file-access filter (sendFilteredThreatListWithIDs): the worker of the connection's user
// and group says which component files that user can read, and the others show "..." as path
// and location.
//
// One check runs at a time per connection; ids asked for meanwhile wait (each once) for the next
// check, which starts when the running one ends. A check ends with the worker's answer (the
// threats as they stand then are sent) or the worker's end (nothing is sent).
//
// Not for: deciding who is privileged (quarantine_server.h). Threads: the scan server's main
// thread only.
#pragma once

#include "platform/notify/local_center.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/client/ipc_connection.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/workerpool/scan_worker_pool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrel::qserver {

// The text that stands for a path or location the client may not see.
inline constexpr std::string_view kMaskedText = "...";

class KVQQuarantineClientUpdate {
  public:
    KVQQuarantineClientUpdate(RunLoop& loop, std::shared_ptr<scanclient::IPCConnection> client,
                              quarantine::QuarantineThreatList& threatList,
                              scanserver::ScanWorkerPool& pool);
    ~KVQQuarantineClientUpdate();
    KVQQuarantineClientUpdate(const KVQQuarantineClientUpdate&) = delete;
    KVQQuarantineClientUpdate& operator=(const KVQQuarantineClientUpdate&) = delete;

    // A "ThreatList" of the listed threats among the ids, at once and unmasked.
    void sendThreatListWithIDs(const std::vector<std::uint64_t>& identifiers);
    // The same after the file-access check (queued while one runs).
    void sendFilteredThreatListWithIDs(const std::vector<std::uint64_t>& identifiers);
    // Every listed threat, after the check. Requests waiting for the next check cost nothing
    // more, so a client that floods them holds the server no longer than one that asks once.
    void sendFilteredThreatList();

    bool isChecking() const { return requestID_.has_value(); }

    // Masks, in copies of the threats, the path and location of every component whose file is
    // not among the accessible paths (exact comparison), together with whatever else in that
    // threat names the file: the component's earlier path and location, the event's file path,
    // and the serialisation. Threats are never dropped.
    static pl::Array filteredThreatList(const std::vector<pl::Dictionary>& threats,
                                        const std::set<std::string, std::less<>>& accessible);

  private:
    void requestFileAccessCheck();
    void scanWorkerMessageNotification(const pl::Dictionary& message);
    void finishedFileAccessCheck();

    RunLoop& loop_;
    std::shared_ptr<scanclient::IPCConnection> connection_;
    quarantine::QuarantineThreatList& threatList_;
    scanserver::ScanWorkerPool& pool_;

    std::vector<std::uint64_t> threatIDs_;
    scanserver::WorkerLease worker_;
    std::optional<std::string> requestID_;
    // Waiting for the next check: the ids in the order first asked for, each once, whether the
    // whole list was asked for, and whether any request waits at all (an empty list is answered
    // too).
    std::vector<std::uint64_t> pendingIDs_;
    std::set<std::uint64_t> pendingSet_;
    bool pendingAll_ = false;
    bool pendingRequest_ = false;
    notify::LocalNotificationCenter::Registration messageObservation_;
    notify::LocalNotificationCenter::Registration terminationObservation_;
};

} // namespace tavrel::qserver
