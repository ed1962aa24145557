/*
 * Serves the quarantine socket: accepted connections are kept with their latest authorization form
 * and an updater, and requests are routed by message type. Threat reads go through the updater,
 * masked or not by privilege; clean-ups go to a worker, and their state waits in a map keyed by a
 * fresh request id until the worker answers or ends. Worker messages come back as notifications,
 * matched by that id and by the worker itself. Changes in the threat list arrive as listener calls
 * and are sent on to the connections. It all shares unlocked maps, so it has to stay on one
 * thread.
 */
#include "scanserver/qserver/quarantine_server.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/threat_keys.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/paths/paths.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/workerpool/daemon_log.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::qserver {

namespace sc = scanclient;
namespace kit = scankit;
using quarantine::stringFor;
using quarantine::valueFor;
using scanserver::serverLog;

namespace {

// The ids of "ThreatIdentifiers"; entries that are not unsigned numbers are passed over.
std::vector<std::uint64_t> threatIdentifiersOf(const pl::Dictionary& message) {
    std::vector<std::uint64_t> identifiers;
    const pl::Value* value = valueFor(message, sc::kThreatIdListKey);
    // A missing key and a value that is not an array both end as a null list, and so as no ids at
    // all.
    const pl::Array* list = value != nullptr ? value->ifArray() : nullptr;
    if (list == nullptr) {
        return identifiers;
    }
    identifiers.reserve(list->size());
    for (const pl::Value& element : *list) {
        // Order and repeats are kept: an array of 5, a string and 5 gives 5, 5.
        if (const auto identifier = element.ifUnsigned()) {
            identifiers.push_back(*identifier);
        }
    }
    return identifiers;
}

pl::Array identifierArray(const std::vector<std::uint64_t>& identifiers) {
    pl::Array array;
    array.reserve(identifiers.size());
    for (const std::uint64_t identifier : identifiers) {
        array.emplace_back(identifier);
    }
    return array;
}

} // namespace

// Only stores its arguments; nothing listens until startServer. An empty adoptWorker is allowed
// and is skipped when a clean-up starts.
KVQQuarantineServer::KVQQuarantineServer(RunLoop& loop,
                                         quarantine::QuarantineThreatList& threatList,
                                         scanserver::ScanWorkerPool& pool,
                                         ScanDispatcherAdoption adoptWorker)
    : loop_(loop), threatList_(threatList), pool_(pool), adoptWorker_(std::move(adoptWorker)) {}

KVQQuarantineServer::~KVQQuarantineServer() {
    stopServer();
}

void KVQQuarantineServer::startServer() {
    affinity_.check();
    if (acceptor_.isListening()) {
        return;
    }
    startAccepting();
}

// Replies cannot follow from here: the pending requests go first, with their worker leases, then
// the worker observations, and the connections are closed last.
void KVQQuarantineServer::stopServer() {
    affinity_.check();
    acceptor_.stop();
    workerRequests_.clear();
    workerObservationCount_.clear();
    // The clients are moved to a local map first, so clients_ is already empty while the
    // connections close and nothing that runs meanwhile can find a half-closed entry.
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [pointer, client] : clients) {
        client.updater.reset();
        // Without a delegate, closing cannot call back into connectionTerminated on this server.
        client.connection->setDelegate(nullptr);
        client.connection->close();
    }
}

void KVQQuarantineServer::startAccepting() {
    affinity_.check();
    const sc::CappedAccept rules{"KVQQuarantineServer", "quarantine",
                                 kMaxQuarantineConnectionsPerUser,
                                 [this](uid_t uid) {
                                     // Counted afresh from the live clients, so the per-user limit
                                     // needs no counter of its own that could drift from the map.
                                     std::size_t open = 0;
                                     for (const auto& [pointer, client] : clients_) {
                                         open += client.connection->uid() == uid ? 1 : 0;
                                     }
                                     return open;
                                 },
                                 serverLog};
    acceptor_ =
        sc::CappedAcceptor::listen(loop_, paths::resolve(paths::kQuarantineSocket), this, rules,
                                   [this](std::shared_ptr<sc::IPCConnection> connection) {
                                       // The raw pointer can be the key because the entry also
                                       // holds the shared pointer, which keeps that address from
                                       // being reused while the entry exists.
                                       Client& client = clients_[connection.get()];
                                       client.connection = connection;
                                       client.updater = std::make_unique<KVQQuarantineClientUpdate>(
                                           loop_, connection, threatList_);
                                   });
}

// Ends one client. A connection that is not in the map, for instance because it was already
// removed, is ignored.
void KVQQuarantineServer::connectionTerminated(sc::IPCConnection& connection) {
    affinity_.check();
    const auto found = clients_.find(&connection);
    if (found == clients_.end()) {
        return;
    }
    acceptor_.connectionEnded(connection.uid());
    // The connection is inside its own call: release it from the loop. A clean-up request of
    // this connection runs on; its reply goes nowhere.
    loop_.post([held = std::move(found->second.connection)] {});
    // Comes last, since the iterator is used up to here. Erasing the entry also destroys the
    // updater, so a file-access check still running for this client has nobody left to answer.
    clients_.erase(found);
}

void KVQQuarantineServer::connectionDidReceiveMessage(sc::IPCConnection& connection,
                                                      const pl::Dictionary& message) {
    affinity_.check();
    const auto found = clients_.find(&connection);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    const std::string* type = stringFor(message, sc::kScanMessageTypeKey);
    if (type == nullptr) {
        serverLog(log::Level::Error,
                  "KVQQuarantineServer: bad message from " + connection.description());
        return;
    }
    // Done before the type is looked at, so a form counts for the very message that carries it and
    // for later ones. A message without the key leaves the stored form alone; one whose value is
    // not data clears it.
    if (const pl::Value* form = valueFor(message, sc::kAuthorizationFormKey)) {
        client.authorization =
            form->isData() ? std::optional<pl::Data>(*form->ifData()) : std::nullopt;
    }
    // The four types differ in what lack of privilege means: a threat request is still answered,
    // but filtered; clean-up and removal requests are passed over without a reply; a rescan needs
    // no privilege. Unknown types fall through and do nothing.
    if (*type == sc::kScanMessageRequestThreats) {
        if (clientIsAuthorized(client)) {
            client.updater->sendThreatListWithIDs(threatList_.allThreatIDs());
        } else {
            client.updater->sendFilteredThreatList();
        }
    } else if (*type == sc::kScanMessageRequestCleanup) {
        if (clientIsAuthorized(client)) {
            cleanupThreats(message, client);
        }
    } else if (*type == sc::kScanMessageRequestRemoval) {
        if (clientIsAuthorized(client)) {
            removeThreats(message);
        }
    } else if (*type == sc::kScanMessageRequestRescan) {
        if (rescans_ != nullptr) {
            rescans_->rescanAllThreats();
        }
    }
}

// Root passes without a form. For others the stored form is tested against the pid, uid and gid of
// this connection, so a form is judged for the process that sent it. The call can change the
// client: a form that fails is forgotten, and the next call returns false at once unless a new
// form has come.
bool KVQQuarantineServer::clientIsAuthorized(Client& client) {
    if (client.connection->isRoot()) {
        return true;
    }
    if (!client.authorization) {
        return false;
    }
    const sc::IPCConnection& connection = *client.connection;
    if (kit::authorizationExternalFormDataContainsRight(
            *client.authorization, sc::kCleanupAuthorizationRight,
            ipc::PeerCredentials{connection.pid(), connection.uid(), connection.gid()})) {
        return true;
    }
    client.authorization.reset();
    return false;
}

void KVQQuarantineServer::sendThreatsWithIDs(const std::vector<std::uint64_t>& identifiers,
                                             Client& client) {
    if (clientIsAuthorized(client)) {
        client.updater->sendThreatListWithIDs(identifiers);
    } else {
        client.updater->sendFilteredThreatListWithIDs(identifiers);
    }
}

// Privilege is decided separately for each client, so one change may go out whole to one
// connection and masked to another.
void KVQQuarantineServer::threatsListed(const std::vector<std::uint64_t>& identifiers) {
    affinity_.check();
    for (auto& [pointer, client] : clients_) {
        sendThreatsWithIDs(identifiers, client);
    }
}

// Both versions are built once and shared by all clients. The choice rests on being root alone: a
// connection with a valid authorization form still gets the stripped version.
void KVQQuarantineServer::threatResolved(const pl::Dictionary& finalThreat) {
    affinity_.check();
    const pl::Array whole{pl::Value(finalThreat)};
    // Without its components nothing may name the file: the event's own path goes too.
    pl::Dictionary unprivileged = quarantine::threatForUnprivilegedClients(finalThreat);
    quarantine::eraseKey(unprivileged, kit::QDMEventFilePath);
    const pl::Array stripped{pl::Value(std::move(unprivileged))};
    for (auto& [pointer, client] : clients_) {
        client.connection->sendThreatInfoList(client.connection->isRoot() ? whole : stripped);
    }
}

// The notice holds only ids and the reason, no paths, so the same message can go to every client
// whatever its privilege.
void KVQQuarantineServer::threatsRemoved(const std::vector<std::uint64_t>& identifiers,
                                         quarantine::ThreatRemovalReason reason) {
    affinity_.check();
    const pl::Dictionary notice{
        {pl::key(sc::kScanMessageTypeKey), sc::kScanMessageThreatRemoved},
        {pl::key(sc::kThreatIdListKey), identifierArray(identifiers)},
        {pl::key(sc::kThreatRemovalReasonKey), quarantine::threatRemovalReasonText(reason)}};
    for (auto& [pointer, client] : clients_) {
        client.connection->sendMessage(notice);
    }
}

void KVQQuarantineServer::sendToRootConnections(const pl::Dictionary& message) {
    for (auto& [pointer, client] : clients_) {
        if (client.connection->isRoot()) {
            client.connection->sendMessage(message);
        }
    }
}

// The rescan control gets the ids as the client sent them, and only after the threat list has
// handled the removal.
void KVQQuarantineServer::removeThreats(const pl::Dictionary& message) {
    const std::vector<std::uint64_t> identifiers = threatIdentifiersOf(message);
    threatList_.removeThreats(identifiers, quarantine::RemovalRequester::Client);
    if (rescans_ != nullptr) {
        rescans_->clientRemovedThreatIDs(identifiers);
    }
}

// Only ids that are still listed and marked disinfectable reach the worker. For ids 3, 4 and 9,
// with 4 not disinfectable and 9 unknown, the worker is sent the threat of 3 alone.
void KVQQuarantineServer::cleanupThreats(const pl::Dictionary& message, Client& client) {
    pl::Array cleanupList;
    for (const std::uint64_t identifier : threatIdentifiersOf(message)) {
        std::optional<pl::Dictionary> threat = threatList_.findThreatInfoWithIdentifier(identifier);
        if (!threat || !quarantine::isYes(*threat, kit::QDMThreatIsDisinfectable)) {
            continue;
        }
        // Works on the copy that was looked up, so the worker gets the threat without earlier
        // actions and the listed entry keeps them.
        quarantine::eraseKey(*threat, kit::QDMThreatActions);
        cleanupList.emplace_back(std::move(*threat));
    }
    const std::string requestID = kit::QDMScan::uniqueIdentifier();
    CleanupRequest request;
    request.connection = client.connection;
    // With nothing to clean, the client is answered at once with an empty list and no failure, and
    // no worker is taken.
    if (cleanupList.empty()) {
        sendCleanupFinished(request, requestID, false);
        return;
    }
    auto worker = pool_.workerForUser(0, 0);
    // Observation, adoption and the stored request all come before the message is sent, so that an
    // answer or the worker's end finds the request waiting.
    observeWorker(worker);
    if (adoptWorker_) {
        adoptWorker_(worker);
    }
    request.worker = scanserver::WorkerLease(worker);
    workerRequests_.emplace(requestID, std::move(request));
    worker->sendMessage(
        pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestCleanup},
                       {pl::key(sc::kThreatInfoListKey), std::move(cleanupList)},
                       {pl::key(sc::kScanIdentifierKey), requestID}});
}

// The failure key is present only on failure; its absence means success. The threats are those
// gathered in the request, so a failed reply has an empty list.
void KVQQuarantineServer::sendCleanupFinished(const CleanupRequest& request,
                                              const std::string& requestID, bool failed) {
    pl::Dictionary reply{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageCleanupFinished},
                         {pl::key(sc::kScanIdentifierKey), requestID},
                         {pl::key(sc::kThreatInfoListKey), request.threats}};
    if (failed) {
        reply[pl::key(sc::kScanMessageCleanupFailedKey)] = true;
    }
    request.connection->sendMessage(reply);
}

// Registers for a worker's notifications once, however many clean-ups share it. The first request
// raises the count from 0 to 1 and registers; a second raises it to 2 and returns early, so no
// message is handled twice.
void KVQQuarantineServer::observeWorker(const std::shared_ptr<scanserver::ScanWorker>& worker) {
    const scanserver::ScanWorker* observed = worker.get();
    WorkerObservation& observation = workerObservationCount_[observed];
    if (observation.count++ > 0) {
        return;
    }
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    observation.messages =
        center.addObserver(pl::key(scanserver::kScanWorkerDidReceiveMessageNotification), observed,
                           [this, observed](const notify::LocalNotification& notification) {
                               scanWorkerNotification(observed, notification.userInfo);
                           });
    observation.termination =
        center.addObserver(pl::key(scanserver::kScanWorkerDidTerminateNotification), observed,
                           [this, observed](const notify::LocalNotification&) {
                               scanWorkerTerminatedNotification(observed);
                           });
}

// Undoes one observeWorker. With two requests, the first to finish lowers the count to 1 and the
// registrations stay; the second lowers it to 0 and they go with the entry. The pointer serves
// only as a key and is never followed.
void KVQQuarantineServer::stopObservingWorker(const scanserver::ScanWorker* worker) {
    const auto found = workerObservationCount_.find(worker);
    if (found != workerObservationCount_.end() && --found->second.count <= 0) {
        // Safe inside the notification being handled: the centre keeps a running handler alive.
        workerObservationCount_.erase(found);
    }
}

void KVQQuarantineServer::scanWorkerNotification(const scanserver::ScanWorker* worker,
                                                 const pl::Dictionary& message) {
    affinity_.check();
    const std::string* identifier = stringFor(message, sc::kScanIdentifierKey);
    if (identifier == nullptr) {
        return;
    }
    const auto found = workerRequests_.find(*identifier);
    // Both the id and the sender must match, so a worker can end only requests that were given to
    // it.
    if (found == workerRequests_.end() || found->second.worker.get() != worker) {
        return;
    }
    const std::string* type = stringFor(message, sc::kScanMessageTypeKey);
    // Only the worker's answer ends a request: the clean-up scan under the same id stops with a
    // "ScanStopped" that may come before it.
    if (type == nullptr || *type != sc::kScanMessageCleanupFinished) {
        return;
    }
    // Taken out of the map before the reply, so the request can be answered only once. The
    // identifier points into the message and not into the erased entry, so it stays usable below.
    CleanupRequest request = std::move(found->second);
    workerRequests_.erase(found);
    const bool failed = quarantine::isYes(message, sc::kScanMessageCleanupFailedKey);
    if (!failed) {
        if (const pl::Value* handled = valueFor(message, sc::kThreatInfoListKey)) {
            if (const pl::Array* list = handled->ifArray()) {
                request.threats.insert(request.threats.end(), list->begin(), list->end());
            }
        }
    }
    request.worker.reset();
    sendCleanupFinished(request, *identifier, failed);
    stopObservingWorker(worker);
}

// Fails every request this worker still held. If it held two of three pending requests, two
// clients' replies go out as failed and the third request stays.
void KVQQuarantineServer::scanWorkerTerminatedNotification(const scanserver::ScanWorker* worker) {
    affinity_.check();
    for (auto entry = workerRequests_.begin(); entry != workerRequests_.end();) {
        if (entry->second.worker.get() != worker) {
            ++entry;
            continue;
        }
        sendCleanupFinished(entry->second, entry->first, true);
        entry = workerRequests_.erase(entry);
    }
    // The whole observation goes, whatever its count, since no request of this worker is left to
    // lower it.
    workerObservationCount_.erase(worker);
}

} // namespace tavrel::qserver
