/*
 * Routes scan requests from clients on a local socket to the workers that run the scans, keeping
 * one record per scan identifier in scanDictionary_. Client messages enter through
 * connectionDidReceiveMessage, are checked against the connection's uid or an authorization form,
 * and starts and cancels are forwarded to a worker. Worker messages return through
 * scanWorkerDidReceiveMessage, update the record and are relayed to its attached clients. A record
 * without clients is dropped when its worker goes, and one without a worker when its last client
 * goes; attachedScanCounts_ must change in step with the client lists. No locks are taken: message
 * and lifecycle entry points check affinity_ instead.
 */
#include "scanserver/server/scan_server.h"

#include "clients/scanserver/ipc_scan.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/safe_path.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_executor.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/virus_data_reader.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/security/rights_database.h"
#include "platform/sysinfo/sysinfo.h"
#include "scanserver/quarantine/threat_list.h"
#include "scanserver/quarantine/user_file_access.h"
#include "scanserver/workerpool/daemon_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::scanserver {

namespace sc = scanclient;
namespace kit = scankit;

namespace {

// The result points into the message itself, so it must not outlive the dictionary it was looked
// up in.
const pl::Value* field(const pl::Dictionary& message, std::string_view name) {
    const auto found = message.find(name);
    return found == message.end() ? nullptr : &found->second;
}

// A value of another type counts as missing, so callers handle both cases with one check; the text
// is copied and may outlive the message.
std::optional<std::string> stringField(const pl::Dictionary& message, std::string_view name) {
    const pl::Value* value = field(message, name);
    if (value == nullptr || !value->isString()) {
        return std::nullopt;
    }
    return *value->ifString();
}

// A scan definition, or none when it cannot be loaded (an exception counts as none).
std::shared_ptr<kit::QDMScan> loadScan(const std::string& identifier,
                                       std::optional<uid_t> owner = std::nullopt) {
    try {
        return owner ? kit::QDMScan::scanWithIdentifierForUID(identifier, *owner)
                     : kit::QDMScan::scanWithIdentifier(identifier);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The reason of a worker's fatal-error event; none for any other message.
std::optional<std::string> fatalReasonOf(const pl::Dictionary& message) {
    // The field's presence alone marks the event as fatal, whatever its value.
    const pl::Value* fatal = field(message, kit::QDMEventFatalError);
    if (fatal == nullptr) {
        return std::nullopt;
    }
    // The result is never an empty text: with no reason and a code of 5 it is "fatal error 5", and
    // with a value that is no integer "fatal error -1". handleScanStopped relies on this, since an
    // empty stopReason means that no fatal error was seen.
    std::string reason = stringField(message, kit::QDMEventReason).value_or("");
    return reason.empty() ? "fatal error " + std::to_string(fatal->integerOr(-1)) : reason;
}

// A text from a client or a worker (a user's worker runs as that user) made one line of bounded
// length for the product log: controls become blanks, and a cut never splits a character.
std::string oneBoundedLine(std::string text) {
    constexpr std::size_t kLongest = 512;
    if (text.size() > kLongest) {
        std::size_t cut = kLongest;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. When a two-byte character fills
        // bytes 511 and 512, text[512] is a continuation byte, so the cut moves back to 511, where
        // the lead byte stands, and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    for (char& byte : text) {
        // The cast matters where char is signed: without it bytes from 0x80 up would compare as
        // negative, and every non-ASCII character would turn into blanks.
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) {
            byte = ' ';
        }
    }
    return text;
}

// The identity comes from the connection and never from fields of a message, which the client
// fills in as it likes.
ipc::PeerCredentials credentialsOf(const sc::IPCConnection& client) {
    return ipc::PeerCredentials{client.pid(), client.uid(), client.gid()};
}

// Whether the message's form proves `right` for the client and the identifier names a system
// scan (a definition of the system folder, which only root writes, not the client's word).
bool holdsSystemScanRight(const pl::Dictionary& message, const std::string& identifier,
                          std::string_view right, const sc::IPCConnection& client) {
    const pl::Value* form = field(message, sc::kAuthorizationFormKey);
    if (form == nullptr || !form->isData() ||
        !kit::authorizationExternalFormDataContainsRight(*form->ifData(), right,
                                                         credentialsOf(client))) {
        return false;
    }
    // Loaded without an owner on purpose: looked up by identifier alone, not as the client's own
    // user would find it.
    const auto scan = loadScan(identifier);
    return scan && scan->group() == kit::QDMScanGroupSystem;
}

// What a user's worker may report: a scan's finding (never the on-access service's) in files of
// that user, or the end of a threat (whose finder the threat list checks: the file may be gone).
bool isUsersOwnThreatReport(const pl::Dictionary& report, uid_t uid) {
    if (quarantine::isFoundOnAccess(report)) {
        return false;
    }
    // Accepted before the path check, because a resolved threat's file may no longer exist and its
    // ownership could not be shown.
    if (quarantine::isResolvedThreatReport(report)) {
        return true;
    }
    const std::vector<std::string> paths = kit::ThreatComponentFilePaths(report);
    // The emptiness test is needed because all_of is true for an empty range: a report that names
    // no file would otherwise pass as the user's own. One path of another owner is enough to
    // refuse the whole report.
    return !paths.empty() && std::all_of(paths.begin(), paths.end(), [uid](const auto& path) {
        return quarantine::fileIsOwnedBy(path, uid);
    });
}

} // namespace

// Hands a user's scan log to the administrators' group, leaving its owner and mode bits as the
// checks found them. The path comes from a user's worker, so it is first confined to that user's
// log folder, and the opened file is then judged by its descriptor. True means the file has the
// group, also when it had it before.
bool giveScanLogToAdministrators(const std::string& path, uid_t owner) {
    const std::optional<gid_t> admin = sysinfo::adminGroupId();
    const auto folder = kit::scanLogFolderOf(owner);
    if (!admin || !folder) {
        return false;
    }
    const auto parts = kit::safe_path::splitParent(path);
    // The parent must equal the folder exactly; a prefix test would let in subfolders and sibling
    // folders whose names merely start the same way.
    if (!parts || parts->first != *folder || !parts->second.ends_with(".log")) {
        serverLog(log::Level::Error, "ScanServer: the scan log \"" + path + "\" of user " +
                                         std::to_string(owner) +
                                         " is not in that user's scan-log folder: left as it is");
        return false;
    }
    // From here on everything works on this descriptor. Checking and changing by path would leave
    // a gap in which the user could put another file under the name.
    const UniqueFd log = kit::safe_path::openWithoutLinks(path, {});
    struct stat info {};
    if (!log || ::fstat(log.get(), &info) != 0) {
        serverLog(log::Level::Error, "ScanServer: the scan log \"" + path + "\" of user " +
                                         std::to_string(owner) +
                                         " cannot be opened: " + std::strerror(errno));
        return false;
    }
    // Set-id and execute bits together. A log of mode 0640 has none of them and passes; one of
    // mode 0755 has the three execute bits and is refused, so the administrators' group is never
    // given to something that can be run.
    constexpr mode_t kRunnable = S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & kRunnable) != 0) {
        serverLog(log::Level::Error, "ScanServer: the scan log \"" + path + "\" of user " +
                                         std::to_string(owner) +
                                         " is not a plain file of that user: left as it is");
        return false;
    }
    // The uid of -1 leaves the owner unchanged, and the empty path with AT_EMPTY_PATH applies the
    // change to the open file itself, so no name is resolved a second time. A file already in the
    // group needs no call.
    if (info.st_gid != *admin &&
        ::fchownat(log.get(), "", static_cast<uid_t>(-1), *admin, AT_EMPTY_PATH) != 0) {
        serverLog(log::Level::Error,
                  "ScanServer: the scan log \"" + path + "\" of user " + std::to_string(owner) +
                      " cannot be given to the administrators: " + std::strerror(errno));
        return false;
    }
    return true;
}

ScanServer::ScanServer(RunLoop& loop, ScanWorkerPool& pool,
                       quarantine::QuarantineThreatList* threatList)
    : loop_(loop), pool_(pool), threatList_(threatList) {}

// stop() also takes this object out of the workers and connections as their delegate, which must
// happen before the members go away.
ScanServer::~ScanServer() {
    stop();
}

void ScanServer::start() {
    affinity_.check();
    startAccepting();
    // Seam: the clock, time-zone, settings, sleep and wake observers, the Distributed Objects
    // service "TavrelScanServer" (answered by the queries below) and the scheduler KVQTollmark
    // with reloadScheduledScans are set up here by the services that provide them.
    createElevatedScanningRights();
    // Read once at start and kept from then on.
    versionInfo_ = kit::QDMVirusDataReader().versionDictionary();
    std::string error;
    // A failed post is only logged: the server is already accepting clients and goes on without
    // the announcement.
    if (!notify::DistributedNotificationCenter::defaultCenter().post(
            kKVQScanServerStartingNotification, {}, {}, &error)) {
        serverLog(log::Level::Error, "could not post KVQScanServerStarting: " + error);
    }
}

// Ends accepting first, so that no new client arrives while the present ones are closed, then cuts
// clients, workers and observations loose from this object before the records are dropped. Workers
// are not told to cancel here.
void ScanServer::stop() {
    affinity_.check();
    acceptor_.stop();
    // The map is emptied before the connections are closed, so nothing reached from close() can
    // change the container being walked.
    auto clients = std::move(clientConnections_);
    clientConnections_.clear();
    for (auto& [pointer, client] : clients) {
        // Cleared before close(), so that closing does not call back into connectionTerminated.
        client->setDelegate(nullptr);
        client->close();
    }
    for (auto& [identifier, record] : scanDictionary_) {
        if (auto* worker = record.worker()) {
            worker->setDelegate(nullptr);
        }
    }
    // Each observation holds a callback that captures this object, so they must not be left
    // behind.
    workerObservations_.clear();
    scanDictionary_.clear();
    attachedScanCounts_.clear();
}

void ScanServer::startAccepting() {
    affinity_.check();
    // The acceptor asks this callback for the number of connections a uid holds. It is counted
    // from the live map each time, so there is no second counter to keep in step.
    const sc::CappedAccept rules{"ScanServer", "scan-socket", kMaxConnectionsPerUser,
                                 [this](uid_t uid) {
                                     std::size_t open = 0;
                                     for (const auto& [pointer, client] : clientConnections_) {
                                         open += client->uid() == uid ? 1 : 0;
                                     }
                                     return open;
                                 },
                                 serverLog};
    acceptor_ =
        sc::CappedAcceptor::listen(loop_, paths::resolve(sc::IPCConnection::socketPath()), this,
                                   rules, [this](std::shared_ptr<sc::IPCConnection> client) {
                                       // The map owns the connection, keyed by its address.
                                       // std::move is only a cast here: the pointer is emptied by
                                       // the assignment itself, after get() has supplied the key.
                                       clientConnections_[client.get()] = std::move(client);
                                   });
}

// Creates an empty record when none exists, so this must not be used merely to ask whether an
// identifier is known.
ScanConnection& ScanServer::recordFor(const std::string& identifier) {
    return scanDictionary_[identifier];
}

// True also for a record that only has waiting clients and no worker.
bool ScanServer::hasScanWorkerClientForServerIdentifier(const std::string& identifier) const {
    affinity_.check();
    return scanDictionary_.contains(identifier);
}

void ScanServer::connectionDidReceiveMessage(sc::IPCConnection& connection,
                                             const pl::Dictionary& message) {
    affinity_.check();
    const auto held = clientConnections_.find(&connection);
    // A connection already dropped from the map may still deliver a message; it is ignored, since
    // nothing would clean up after it if it were attached to a record again.
    if (held == clientConnections_.end()) {
        return;
    }
    // An owning copy, so the connection survives the handler even if its entry in
    // clientConnections_ is erased meanwhile.
    const ClientPtr client = held->second;
    const std::string type = stringField(message, sc::kScanMessageTypeKey).value_or("");
    if (type == sc::kScanMessageStart) {
        startScan(message, client);
    } else if (type == sc::kScanMessageCancel) {
        cancelScan(message, client);
    } else if (type == sc::kScanMessageConnect) {
        connectScan(message, client);
    } else if (type == sc::kScanMessageDelete) {
        deleteScan(message, client);
    }
}

// The same constant serves as the message's type and as the key of its text. The identifier is
// left out by callers that fail before they have one or before it has been matched with the
// archive.
void ScanServer::sendScanErrorMessage(std::string_view text, const ClientPtr& client,
                                      const std::string* identifier) {
    pl::Dictionary reply{{pl::key(sc::kScanMessageTypeKey), sc::kScanErrorKey},
                         {pl::key(sc::kScanErrorKey), text}};
    if (identifier != nullptr) {
        reply[pl::key(sc::kScanIdentifierKey)] = *identifier;
    }
    client->sendMessage(reply);
}

// Attaches a client to an identifier, whether or not a scan runs under it. The reply is the cached
// progress of a running scan, otherwise an idle message; a client that waits on an idle record
// receives the messages of a later run.
void ScanServer::connectScan(const pl::Dictionary& message, const ClientPtr& client) {
    const auto identifier = stringField(message, sc::kScanIdentifierKey);
    if (!identifier) {
        return;
    }
    const pl::Dictionary idle{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageIdle}};
    auto found = scanDictionary_.find(*identifier);
    if (found == scanDictionary_.end()) {
        // Nothing runs under the identifier: a plain client waits only on a definition it may
        // watch, so that made-up identifiers cost the server nothing.
        if (!client->isRoot() && !mayWatchDefinition(*identifier, *client)) {
            client->sendMessage(idle);
            return;
        }
        // The lookup creates the record, so a refused attachment has to erase it again; otherwise
        // an entry with neither client nor worker would stay.
        if (!attachClient(scanDictionary_[*identifier], client)) {
            scanDictionary_.erase(*identifier);
            sendScanErrorMessage(kAttachLimitReached, client, &*identifier);
            return;
        }
        client->sendMessage(idle);
        return;
    }
    ScanConnection& record = found->second;
    if (!record.mayWatch(*client)) {
        sendScanErrorMessage(kConnectNotPermitted, client, &*identifier);
        return;
    }
    if (!attachClient(record, client)) {
        sendScanErrorMessage(kAttachLimitReached, client, &*identifier);
        return;
    }
    // A record may exist only because other clients wait on it; then there is no progress to show
    // and the answer is idle.
    client->sendMessage(record.worker() ? record.progressSnapshot() : idle);
}

// Looked up as the client's own user. Its own definitions qualify, and those of the default and
// system groups whoever owns them; a definition that cannot be loaded does not.
bool ScanServer::mayWatchDefinition(const std::string& identifier,
                                    const sc::IPCConnection& client) const {
    const auto scan = loadScan(identifier, client.uid());
    return scan && (scan->ownerUID() == client.uid() || scan->group() == kit::QDMScanGroupDefault ||
                    scan->group() == kit::QDMScanGroupSystem);
}

// The place where a client is added to a record: going around it would leave attachedScanCounts_
// too low and let a connection exceed its limit. False means the limit is reached and nothing was
// changed.
bool ScanServer::attachClient(ScanConnection& record, const ClientPtr& client) {
    // Attaching twice succeeds without counting again, so a client that repeats a request does not
    // use up its allowance.
    if (record.hasClient(client.get())) {
        return true;
    }
    std::size_t& attached = attachedScanCounts_[client.get()];
    if (attached >= kMaxScansPerConnection) {
        return false;
    }
    ++attached;
    record.addClientConnection(client);
    return true;
}

// Counterpart of attachClient. The membership test comes first, because lowering the count for a
// client that is not attached would free an allowance it never used.
void ScanServer::detachClient(ScanConnection& record, const sc::IPCConnection* client) {
    if (!record.hasClient(client)) {
        return;
    }
    record.removeClientConnection(client);
    // The entry goes when the count reaches zero, so no key remains for a connection that watches
    // nothing.
    if (const auto count = attachedScanCounts_.find(client);
        count != attachedScanCounts_.end() && --count->second == 0) {
        attachedScanCounts_.erase(count);
    }
}

// Turns the client's archive into a scan object, or null when it cannot be decoded or its root is
// of another class. The caller gives one answer for both cases; the log entry is written only for
// the exception.
std::shared_ptr<kit::QDMScan> ScanServer::decodeStartedScan(const pl::Data& archive,
                                                            const ClientPtr& client) const {
    try {
        kit::QDMKeyedUnarchiver unarchiver;
        unarchiver.setClassForClassName(pl::key(sc::kIPCScanClassName),
                                        [] { return std::make_shared<sc::QDMIPCScan>(); });
        std::string className;
        auto scan = unarchiver.decodeRootObject(archive, &className);
        // The root's class name is checked after decoding: an archive whose root is a different
        // known class can decode without an error and still must not count as a started scan.
        return className == sc::kIPCScanClassName ? scan : nullptr;
    } catch (const ns::Exception& failure) {
        serverLog(log::Level::Error, "ScanServer: undecodable scan from " + client->description() +
                                         ": " + failure.reason);
        return nullptr;
    }
}

// Returns the text of the refusal, or none when the start may go on. The identifier is compared
// for every client, root included; the two ownership checks apply to other users only.
std::optional<std::string_view> ScanServer::startRefusal(const std::string& identifier,
                                                         const kit::QDMScan& scan,
                                                         const ClientPtr& client) const {
    // The archive is what the worker runs: it must be the scan the identifier names, or a start
    // could make the identifier of a scan it is not hold on to another scan.
    if (scan.identifier() != identifier) {
        return kStartWithInvalidScanData;
    }
    if (client->uid() == 0) {
        return std::nullopt;
    }
    if (client->uid() != scan.ownerUID()) {
        return kStartWithInvalidUser;
    }
    // A plain client may not take the identifier of a definition of someone else's.
    if (const auto definition = loadScan(identifier, client->uid());
        definition && definition->ownerUID() != client->uid()) {
        return kStartWithInvalidUser;
    }
    return std::nullopt;
}

// Checks the request, then either joins a scan already running under the identifier or hands the
// message to a worker. Returns the identifier when the client's scan runs, none when the start was
// refused. The steps after chooseWorker depend on their order: the record must describe the new
// run before the worker gets the message and before clients are judged again.
std::optional<std::string> ScanServer::startScan(const pl::Dictionary& message,
                                                 const ClientPtr& client) {
    // A missing identifier becomes an empty text here and is not answered separately; startRefusal
    // still compares it with the archive's own.
    const std::string identifier = stringField(message, sc::kScanIdentifierKey).value_or("");
    const std::int64_t startedByPID = field(message, sc::kScanStartedByPIDKey) != nullptr
                                          ? field(message, sc::kScanStartedByPIDKey)->integerOr(0)
                                          : 0;
    const pl::Value* terminate = field(message, sc::kTerminateScanOnClientExitKey);
    const bool terminateOnClientExit = terminate != nullptr && terminate->boolOr(false);
    const pl::Value* archive = field(message, sc::kScanArchivedKey);
    if (archive == nullptr || !archive->isData()) {
        sendScanErrorMessage(kStartWithoutScanData, client);
        return std::nullopt;
    }
    const std::shared_ptr<kit::QDMScan> scan = decodeStartedScan(*archive->ifData(), client);
    if (!scan) {
        sendScanErrorMessage(kStartWithInvalidScanData, client);
        return std::nullopt;
    }
    // The infected folder a scan names is made by the scanning identity when it moves a file
    // (the kit), never here as root on a client's word.
    if (const auto refusal = startRefusal(identifier, *scan, client)) {
        sendScanErrorMessage(*refusal, client);
        return std::nullopt;
    }

    // Only a record with a worker counts as running. One that merely has waiting clients is taken
    // over below, and those clients follow the new run.
    if (const auto running = scanDictionary_.find(identifier);
        running != scanDictionary_.end() && running->second.worker()) {
        return attachToRunningScan(running->second, identifier, *scan, client);
    }
    // This reference is used to the end of the method; nothing below may erase the entry without
    // returning.
    ScanConnection& record = scanDictionary_[identifier];
    // Only a reached limit ends the start. A client for which mayWatch is false is simply not
    // attached, and its start goes on.
    if (record.mayWatch(*client) && !attachClient(record, client)) {
        // A record just created has no clients and is removed again; one on which others wait must
        // stay.
        if (record.clientConnections().empty()) {
            scanDictionary_.erase(identifier);
        }
        sendScanErrorMessage(kAttachLimitReached, client, &identifier);
        return std::nullopt;
    }
    // Comes before the record is changed, so a refused authorization leaves the owner, group and
    // name as they were.
    auto worker = chooseWorker(message, scan->isDestructive(), client);
    if (!worker) {
        return std::nullopt;
    }
    record.ownerUID = scan->ownerUID();
    record.group = static_cast<std::int32_t>(scan->group());
    record.ownerKnown = true;
    record.name = scan->name();
    // A record can outlive a run when clients stay attached. The reason of an earlier fatal error
    // must not be reported for this run.
    record.stopReason.clear();
    becomeDelegateOfWorker(worker);
    // Remembered until the scan stops: handleScanStopped uses it to decide whether a completed run
    // calls for a rescan of the listed threats.
    if (scan->scope().isAllLocalVolumes()) {
        fullScanIDs_.insert(identifier);
    }
    record.setWorker(worker);
    record.startedByPID = startedByPID;
    // Kept as a bare address for comparison only. removeClient clears it when the connection ends.
    record.startingClient = client.get();
    record.cancelling = false;
    if (terminateOnClientExit) {
        record.terminatesWorker = client.get();
    }
    // The client's message goes on unchanged, archive included, which is why startRefusal has to
    // tie the archive to the identifier beforehand.
    worker->sendMessage(message);
    // Clients may have begun to wait before this run's owner and group were known. They are judged
    // again now, before the first progress message, so that none of them is sent news of a scan it
    // may not watch.
    detachClientsThatMayNotWatch(record, identifier);
    // The server itself sends this first message, so clients learn of the start without waiting
    // for the worker to report.
    record.sendMessageToClients(
        pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageProgress},
                       {pl::key(sc::kScanIdentifierKey), identifier},
                       {pl::key(kit::QDMScanExecutionStateKey), 1},
                       {pl::key(kit::QDMScanStartedByPIDKey), startedByPID}});
    return identifier;
}

// A start under an identifier that already runs becomes an attachment, and the client gets the
// progress so far instead of a second run. Permission, owner and limit are checked in that order,
// each with its own answer.
std::optional<std::string> ScanServer::attachToRunningScan(ScanConnection& record,
                                                           const std::string& identifier,
                                                           const kit::QDMScan& scan,
                                                           const ClientPtr& client) {
    if (!record.mayWatch(*client)) {
        sendScanErrorMessage(kStartAttachNotPermitted, client, &identifier);
        return std::nullopt;
    }
    // Another owner's scan runs under the identifier: the starter's scan has not started, and
    // a snapshot of the other one would tell it that it had.
    if (record.ownerUID != scan.ownerUID()) {
        serverLog(log::Level::Error, "ScanServer: start of " + identifier + " by " +
                                         client->description() + " refused: uid " +
                                         std::to_string(record.ownerUID) + " runs a scan under it");
        sendScanErrorMessage(kStartIdentifierHeld, client, &identifier);
        return std::nullopt;
    }
    if (!attachClient(record, client)) {
        sendScanErrorMessage(kAttachLimitReached, client, &identifier);
        return std::nullopt;
    }
    auto snapshot = record.progressSnapshot();
    // Added here so that the starter can match the snapshot with its request.
    snapshot[pl::key(sc::kScanIdentifierKey)] = identifier;
    client->sendMessage(snapshot);
    return identifier;
}

// May be called for the same worker at each start: the delegate is set again, the observation is
// added once per worker.
void ScanServer::becomeDelegateOfWorker(const std::shared_ptr<ScanWorker>& worker) {
    affinity_.check();
    if (!worker) {
        return;
    }
    // The rescans make this server the delegate of the root worker without this observation: it
    // is keyed by the worker, not by who set the delegate.
    worker->setDelegate(this);
    if (workerObservations_.contains(worker.get())) {
        return;
    }
    // The address is only a key. scanWorkerDidTerminate compares it and never follows it, so the
    // callback need not keep the worker alive.
    const ScanWorker* observed = worker.get();
    workerObservations_[observed] = notify::LocalNotificationCenter::defaultCenter().addObserver(
        pl::key(kScanWorkerDidTerminateNotification), observed,
        [this, observed](const notify::LocalNotification&) { scanWorkerDidTerminate(observed); });
}

// Picks the identity the scan runs under. Without a form it is the client's own uid and gid; a
// form that proves the right for this kind of scan leads to root's worker. Null means that no scan
// may start.
std::shared_ptr<ScanWorker> ScanServer::chooseWorker(const pl::Dictionary& message,
                                                     bool destructive, const ClientPtr& client) {
    const pl::Value* form = field(message, sc::kAuthorizationFormKey);
    // A root client gets root's worker by its uid, so its form is not looked at.
    if (!client->isRoot() && form != nullptr) {
        const std::string_view right = destructive ? sc::kScanningDestructiveAuthorizationRight
                                                   : sc::kScanningPassiveAuthorizationRight;
        const pl::Data* bytes = form->ifData();
        // A form that does not prove the right ends the start rather than falling back to the
        // user's own worker: the client asked for more access, and a scan with less would pass for
        // the one it wanted.
        if (bytes == nullptr || !kit::authorizationExternalFormDataContainsRight(
                                    *bytes, right, credentialsOf(*client))) {
            sendScanErrorMessage(kStartWithInvalidForm, client);
            return nullptr;
        }
        return pool_.workerForUser(0, 0);
    }
    return pool_.workerForUser(client->uid(), client->gid());
}

void ScanServer::detachClientsThatMayNotWatch(ScanConnection& record,
                                              const std::string& identifier) {
    // A copy, because detachClient changes the record's own list during the walk.
    const auto clients = record.clientConnections();
    for (const auto& attached : clients) {
        if (!record.mayWatch(*attached)) {
            detachClient(record, attached.get());
            sendScanErrorMessage(kConnectNotPermitted, attached, &identifier);
        }
    }
}

// Two conditions apply: the client must be attached to the scan, and it must also be allowed to
// stop it, since being allowed to watch does not include that.
void ScanServer::cancelScan(const pl::Dictionary& message, const ClientPtr& client) {
    const auto identifier = stringField(message, sc::kScanIdentifierKey);
    if (!identifier) {
        sendScanErrorMessage(kCancelWithoutIdentifier, client);
        return;
    }
    const auto found = scanDictionary_.find(*identifier);
    if (found == scanDictionary_.end()) {
        sendScanErrorMessage(kCancelUnknownIdentifier, client, &*identifier);
        return;
    }
    ScanConnection& record = found->second;
    if (!record.hasClient(client.get())) {
        sendScanErrorMessage(kCancelByDifferentClient, client, &*identifier);
        return;
    }
    const bool permitted =
        client->uid() == 0 || !record.ownerKnown || client->uid() == record.ownerUID ||
        record.startingClient == client.get() ||
        holdsSystemScanRight(message, *identifier, sc::kKVQAuthorizationStopSystemScan, *client);
    if (!permitted) {
        sendScanErrorMessage(kCancelNotPermitted, client, &*identifier);
        return;
    }
    // The flag lets one cancel through per run: further requests, or the exit of a client whose
    // scan ends with it, do not send another. It is cleared when the run ends or a new one starts.
    if (!record.cancelling && record.worker()) {
        record.cancelling = true;
        record.worker()->sendMessage(message);
    }
    if (const auto scan = loadScan(*identifier);
        scan && scan->group() == kit::QDMScanGroupSystem && notifier_ != nullptr) {
        notifier_->postScanAborted(scan->name());
    }
}

// Removes a scan's schedule and definition, but never while a worker runs it. A client other than
// root needs one of three things: to own the definition, the destructive scanning right, or, for a
// system scan, the right to delete those.
void ScanServer::deleteScan(const pl::Dictionary& message, const ClientPtr& client) {
    const std::string identifier = stringField(message, sc::kScanIdentifierKey).value_or("");
    const std::string scanName = stringField(message, sc::kScanNameKey).value_or("");
    if (const auto found = scanDictionary_.find(identifier);
        found != scanDictionary_.end() && found->second.worker()) {
        client->sendMessage(
            pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanErrorKey},
                           {pl::key(sc::kScanContextKey), sc::kScanMessageDelete},
                           {pl::key(sc::kScanErrorMessageKey), sc::kDeleteFailedScanRunning}});
        serverLog(log::Level::Error,
                  "Error occurred deleting a running scan with identifer:" + identifier + " [" +
                      std::string(sc::kDeleteFailedScanRunning) + "]");
        return;
    }
    // A plain client finds the definition as its own user would.
    const auto scan =
        client->uid() == 0 ? loadScan(identifier) : loadScan(identifier, client->uid());
    if (client->uid() != 0) {
        const pl::Value* form = field(message, sc::kAuthorizationFormKey);
        const bool holdsRight = form != nullptr && form->isData() &&
                                kit::authorizationExternalFormDataContainsRight(
                                    *form->ifData(), sc::kScanningDestructiveAuthorizationRight,
                                    credentialsOf(*client));
        // Ownership can be shown only by a definition that was found; if there is none, the client
        // needs a right.
        const bool owner = scan && scan->ownerUID() == client->uid();
        if (!owner && !holdsRight &&
            !holdsSystemScanRight(message, identifier, sc::kKVQAuthorizationDeleteSystemScan,
                                  *client)) {
            sendScanErrorMessage(kDeleteNotPermitted, client, &identifier);
            return;
        }
    }
    // Root may clear the schedule of a definition already gone; anyone else only that of a scan
    // found as their own user finds it, so a right never reaches another user's schedule by its
    // identifier alone.
    if (scheduler_ != nullptr && (scan || client->uid() == 0)) {
        scheduler_->unscheduleScanWithIdentifier(identifier);
    }
    // Tested only after the schedule was cleared, so that root can remove the schedule of a
    // definition that no longer exists.
    if (!scan) {
        return;
    }
    scan->removeScanFromDisk();
    // The group is read from the object in memory, which remains usable after the definition is
    // gone from disk. Only system scans are announced.
    if (scan->group() == kit::QDMScanGroupSystem) {
        if (notifier_ != nullptr) {
            notifier_->postScanDeleted(scanName);
        }
        const pl::Dictionary userInfo{
            {"ScanInfo",
             pl::Array{pl::Dictionary{{"Name", scanName}, {"Identifier", identifier}}}}};
        std::string error;
        if (!notify::DistributedNotificationCenter::defaultCenter().post(
                kKVQSystemScansRemovedNotification, {}, userInfo, &error)) {
            serverLog(log::Level::Error, "could not post KVQSystemScansRemoved: " + error);
        }
    }
}

// Handles everything a worker sends. Progress goes straight to the relay at the end; other
// messages are first offered to the notifier, and threat details go to the threat list instead of
// being relayed. The relay serves only the worker that is recorded as running the scan.
void ScanServer::scanWorkerDidReceiveMessage(ScanWorker& worker, const pl::Dictionary& message) {
    affinity_.check();
    const auto identifier = stringField(message, sc::kScanIdentifierKey);
    const std::string type = stringField(message, sc::kScanMessageTypeKey).value_or("");
    // A message without an identifier takes the end iterator and so counts as belonging to no
    // running scan.
    const auto found = identifier ? scanDictionary_.find(*identifier) : scanDictionary_.end();
    // A worker speaks only for the scans it runs. Root's worker also reports the clean-ups and
    // rescans it is handed; a user's worker runs nothing else, and its user controls it.
    const bool runsTheScan = found != scanDictionary_.end() && found->second.worker() == &worker;
    const bool usersWorker = worker.uid() != 0;
    if (usersWorker && !runsTheScan) {
        return;
    }
    if (type != sc::kScanMessageProgress) {
        // Events of rescans are kept from the notifier, while their threat details below are still
        // handled.
        const bool rescan = identifier && rescans_ != nullptr && rescans_->isRescan(*identifier);
        // Seam: the server notifier turns events into notification records and log lines.
        if (!rescan && notifier_ != nullptr) {
            notifier_->logMessage(message);
        }
        if (stringField(message, kit::QDMEventCategory) == kit::QDMEventCategoryThreatDetails &&
            stringField(message, kit::QDMEventSeverity) == kit::QDMEventSeverityThreat) {
            // Root's worker may report on any file; a user's worker is held to that user's files.
            if (usersWorker && !isUsersOwnThreatReport(message, worker.uid())) {
                serverLog(log::Level::Error, "ScanServer: threat report of user " +
                                                 std::to_string(worker.uid()) +
                                                 "'s worker about files not its own ignored");
                return;
            }
            std::optional<std::uint64_t> listed;
            if (threatList_ != nullptr) {
                // The list is told which privilege and uid the report comes from, taken from the
                // worker object and not from the message.
                listed = threatList_->handleThreatDetailsMessage(
                    message,
                    worker.isRoot() ? quarantine::WorkerPrivilege::Root
                                    : quarantine::WorkerPrivilege::User,
                    worker.uid());
            }
            // Clients receive only the number under which the threat was listed, not the report.
            // Nothing is sent when the list returned none, or when the report came from work that
            // is not a recorded scan.
            if (listed && runsTheScan) {
                found->second.sendMessageToClients(
                    pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageThreatList},
                                   {pl::key(sc::kScanIdentifierKey), *identifier},
                                   {pl::key(sc::kThreatIdListKey), pl::Array{pl::Value(*listed)}}});
            }
            return;
        }
    }
    // Only root's worker gets this far without running the scan; its other messages have been
    // offered to the notifier and have no clients to go to.
    if (!runsTheScan) {
        return;
    }
    if (type == sc::kScanMessageLogCreated && usersWorker) {
        if (const auto log = stringField(message, sc::kScanLogfileKey)) {
            // The result is not used: whether or not the group could be changed, the clients still
            // get the message. The uid is that of the worker, so a path in another user's folder
            // is refused.
            giveScanLogToAdministrators(*log, worker.uid());
        }
    }
    // Stored before a stop is handled, because the message that reports the stop may itself carry
    // the reason.
    if (auto reason = fatalReasonOf(message)) {
        found->second.stopReason = std::move(*reason);
    }
    // Cached before it is relayed, so that a client attaching later gets a snapshot including this
    // message.
    found->second.cacheScanConnectionInformationFromMessage(message);
    found->second.sendMessageToClients(message);
    // Must stay last: handleScanStopped may erase the record, after which the iterator is no
    // longer valid.
    if (type == sc::kScanMessageStopped) {
        handleScanStopped(worker, *identifier, message);
    }
}

// Ends one scan while its worker may go on with others. The notices come first and the worker is
// taken off the record last, since that step can erase the record and with it the reason and name
// they need.
void ScanServer::handleScanStopped(ScanWorker& worker, const std::string& identifier,
                                   const pl::Dictionary& message) {
    const pl::Value* completeValue = field(message, sc::kScanCompleteKey);
    // Only the integer 1 counts as complete; a missing value or any other number is an early stop.
    const bool complete = completeValue != nullptr && completeValue->integerOr(0) == 1;
    // The erase stands first so that the identifier is forgotten however the run ended. With
    // complete in front, a cancelled full scan would leave its entry for a later run under the
    // same identifier.
    if (fullScanIDs_.erase(identifier) != 0 && complete && rescans_ != nullptr) {
        rescans_->rescanAllThreatsAfterFullRootScanCompleted(worker.isRoot());
    }
    if (complete && notifier_ != nullptr) {
        if (const auto scan = loadScan(identifier);
            scan && scan->group() == kit::QDMScanGroupSystem) {
            notifier_->postScanCompleted(scan->name(),
                                         scan->lastScanned().value_or(pl::Date::now()));
        }
    }
    // An early stop without a stored reason, such as a plain cancel, is not reported here.
    if (const auto found = scanDictionary_.find(identifier);
        !complete && found != scanDictionary_.end() && !found->second.stopReason.empty()) {
        reportScanStopped(identifier, found->second);
    }
    removeScanWorkerForIdentifier(identifier);
}

// A run a fatal error stopped is no clean run: the product log says so, and a system scan's
// record says it stopped as a cancelled one's does.
void ScanServer::reportScanStopped(const std::string& identifier, const ScanConnection& record) {
    const std::string reason = oneBoundedLine(record.stopReason);
    serverLog(log::Level::Error,
              "ScanServer: scan " + identifier + " stopped before its end: " + reason);
    if (notifier_ == nullptr) {
        return;
    }
    notifier_->postScanStopped(oneBoundedLine(record.name.empty() ? identifier : record.name),
                               reason);
    if (const auto scan = loadScan(identifier); scan && scan->group() == kit::QDMScanGroupSystem) {
        notifier_->postScanAborted(scan->name());
    }
}

// With clients still attached the record stays, so they can wait for the next run; its owner,
// group and name stay too.
void ScanServer::removeScanWorkerForIdentifier(const std::string& identifier) {
    const auto found = scanDictionary_.find(identifier);
    if (found == scanDictionary_.end()) {
        return;
    }
    ScanConnection& record = found->second;
    if (record.clientConnections().empty()) {
        scanDictionary_.erase(found);
        return;
    }
    record.clearWorker();
    // These belong to the finished run. Left in place, terminatesWorker would make that client's
    // exit cancel a later run, and startingClient would let it cancel one it did not start.
    record.terminatesWorker = nullptr;
    record.startingClient = nullptr;
    record.startedByPID = 0;
    record.cancelling = false;
}

// Runs when a worker is gone without regard to what its scans had reported; the pointer serves as
// a key and is not followed.
void ScanServer::scanWorkerDidTerminate(const ScanWorker* worker) {
    affinity_.check();
    // The registration may be running this very call: drop it after the walk.
    auto observation = std::move(workerObservations_[worker]);
    workerObservations_.erase(worker);
    removeScanWorker(worker);
    // The empty task exists only to own the observation, which is destroyed with it on a later
    // turn of the loop. The shared pointer keeps the task copyable even if the observation is not.
    loop_.post([held = std::make_shared<decltype(observation)>(std::move(observation))] {});
}

// One worker may run several scans, so all records are walked. Records without clients go; the
// others are reset for a new run.
void ScanServer::removeScanWorker(const ScanWorker* worker) {
    for (auto entry = scanDictionary_.begin(); entry != scanDictionary_.end();) {
        ScanConnection& record = entry->second;
        if (record.worker() != worker) {
            ++entry;
            continue;
        }
        if (record.clientConnections().empty()) {
            entry = scanDictionary_.erase(entry);
            continue;
        }
        record.clearWorker();
        record.startedByPID = 0;
        record.terminatesWorker = nullptr;
        record.startingClient = nullptr;
        record.cancelling = false;
        // The worker can no longer send its own stop, so the server sends one in its place, marked
        // as not complete. Without it the attached clients would wait for an end that never comes.
        record.sendMessageToClients(
            pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageStopped},
                           {pl::key(sc::kScanIdentifierKey), entry->first},
                           {pl::key(sc::kScanCompleteKey), 0}});
        ++entry;
    }
}

// removeClient comes first and needs only the address; the connection object stays alive until the
// posted task is destroyed.
void ScanServer::connectionTerminated(sc::IPCConnection& connection) {
    affinity_.check();
    removeClient(&connection);
    const auto held = clientConnections_.find(&connection);
    if (held == clientConnections_.end()) {
        return;
    }
    acceptor_.connectionEnded(connection.uid());
    // The connection is inside its own call: release it from the loop.
    loop_.post([client = std::move(held->second)] {});
    clientConnections_.erase(held);
}

// Takes a connection out of every record. All of them are walked, not just those it is attached
// to, because a client can have started a scan without being attached to it.
void ScanServer::removeClient(const sc::IPCConnection* client) {
    static const std::string cancelType = pl::key(sc::kScanMessageCancel);
    // The whole count goes at once, so the records below are changed directly and not through
    // detachClient.
    attachedScanCounts_.erase(client);
    for (auto entry = scanDictionary_.begin(); entry != scanDictionary_.end();) {
        ScanConnection& record = entry->second;
        record.removeClientConnection(client);
        // The scan was started with the request to end with this client. The cancel is sent once,
        // and the record keeps its worker until that worker reports the stop or terminates.
        if (record.terminatesWorker == client) {
            if (!record.cancelling && record.worker()) {
                record.cancelling = true;
                record.worker()->sendMessage(
                    pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageCancel},
                                   {pl::key(sc::kScanIdentifierKey), entry->first}});
            }
            // Cleared even when nothing was sent: a new connection could later be given the same
            // address and be taken for this one.
            record.terminatesWorker = nullptr;
        }
        if (record.startingClient == client) {
            record.startingClient = nullptr;
        }
        // A record whose worker still runs stays without clients, because the worker's messages
        // are accepted only while it is recorded there.
        if (record.clientConnections().empty() && !record.worker()) {
            entry = scanDictionary_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Scans of the default and system groups count for every user, those of the user group only for
// their owner. While uid 501 runs a scan of its own, the answer is true for 501 and false for 502.
// Records that merely have waiting clients are skipped.
bool ScanServer::shouldDisplayActiveScanAnimationForUID(std::uint32_t uid) const {
    affinity_.check();
    for (const auto& [identifier, record] : scanDictionary_) {
        if (!record.worker()) {
            continue;
        }
        if (record.group == static_cast<std::int32_t>(kit::QDMScanGroupDefault) ||
            record.group == static_cast<std::int32_t>(kit::QDMScanGroupSystem) ||
            (record.group == static_cast<std::int32_t>(kit::QDMScanGroupUser) &&
             record.ownerUID == uid)) {
            return true;
        }
    }
    return false;
}

// The uid plays no part: a running scan of the default group gives the same answer to everyone.
bool ScanServer::isScanLocalDrivesRunningForUID(std::uint32_t) const {
    affinity_.check();
    for (const auto& [identifier, record] : scanDictionary_) {
        if (record.worker() &&
            record.group == static_cast<std::int32_t>(kit::QDMScanGroupDefault)) {
            return true;
        }
    }
    return false;
}

// Defines the rights that the forms are checked against. Only a right reported as undefined is
// written, so a definition already in the database keeps its present rules. The first write that
// fails ends the method, and the rights after it are not attempted.
void ScanServer::createElevatedScanningRights() {
    using security::RightsStatus;
    const auto elevatedRight = [](std::string_view comment) {
        return pl::Value(pl::Dictionary{{"class", "user"},
                                        {"group", "admin"},
                                        {"shared", true},
                                        {"timeout", 300},
                                        {"comment", comment}});
    };
    pl::Value definition;
    const RightsStatus passive =
        security::getRight(sc::kScanningPassiveAuthorizationRight, &definition);
    if (passive == RightsStatus::Undefined) {
        // This right is given as the name of a rule, while the elevated ones below carry a full
        // dictionary of their own.
        if (security::setRight(sc::kScanningPassiveAuthorizationRight, pl::Value("is-admin")) !=
            RightsStatus::Success) {
            return;
        }
    } else if (passive == RightsStatus::Success && definition.isNull()) {
        // Logged, not raised: the server runs on with the right as it stands.
        serverLog(log::Level::Error, "Passive scanning right is not properly defined!");
    }
    const std::pair<std::string_view, std::string_view> elevated[] = {
        {sc::kScanningDestructiveAuthorizationRight,
         "Used by Tavrel Server to execute high-privilege scans."},
        {sc::kCleanupAuthorizationRight, "Used by Tavrel Server to cleanup threats."},
        {sc::kPreferencesAuthorizationRight, "Used by Tavrel to write preference files."},
    };
    for (const auto& [right, comment] : elevated) {
        // Any status other than undefined skips the right, a failed lookup included, so an
        // unreadable definition is not overwritten.
        if (security::getRight(right) != RightsStatus::Undefined) {
            continue;
        }
        if (security::setRight(right, elevatedRight(comment)) != RightsStatus::Success) {
            return;
        }
    }
    // The desktop application's rights over system scans. Its users cannot write the root-owned
    // rights database, so the server defines them for it.
    for (const std::string_view right :
         {sc::kKVQAuthorizationStopSystemScan, sc::kKVQAuthorizationDeleteSystemScan}) {
        if (security::getRight(right) == RightsStatus::Undefined &&
            security::setRight(right, pl::Value("authenticate-admin")) != RightsStatus::Success) {
            return;
        }
    }
}

} // namespace tavrel::scanserver
