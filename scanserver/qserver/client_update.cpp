/*
 * Sends one client the quarantine's threat lists, either as they are or with the paths its user
 * may not read masked. A filtered request is first collected in the pending members; a detached
 * thread then tests the files, and its answer comes back through the run loop, where the list is
 * masked and sent. One check serves all requests collected before it starts, and those arriving
 * while it runs share the next one.
 */
#include "scanserver/qserver/client_update.h"

#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_keys.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/quarantine/threat_list_keys.h"
#include "scanserver/quarantine/threat_merge.h"
#include "scanserver/quarantine/user_file_access.h"
#include "scanserver/workerpool/daemon_log.h"

#include <exception>
#include <system_error>
#include <thread>

namespace tavrel::qserver {

namespace sc = scanclient;
namespace kit = scankit;
using scanserver::serverLog;

namespace {

// Runs on the checking thread, so it works only on what it is handed. A path already found
// readable is not tested again.
std::set<std::string, std::less<>> readablePaths(const std::vector<std::string>& paths,
                                                 const process::Identity& user) {
    std::set<std::string, std::less<>> readable;
    for (const std::string& path : paths) {
        if (!readable.contains(path) && quarantine::userMayReadFile(path, user)) {
            readable.insert(path);
        }
    }
    return readable;
}

// A missing path, or one that is not a string, counts as not masked.
bool isMaskedAway(const pl::Value* path, const std::set<std::string, std::less<>>& accessible) {
    const std::string* text = path != nullptr ? path->ifString() : nullptr;
    return text != nullptr && !accessible.contains(*text);
}

// Replaces a value only under a key that exists, so the client sees no field the threat lacked.
void maskIfPresent(pl::Dictionary& dictionary, std::string_view name) {
    if (const auto found = dictionary.find(name); found != dictionary.end()) {
        found->second = pl::key(kMaskedText);
    }
}

} // namespace

// self_ is the object's sign of life: answers hold it weakly, so one that arrives after
// destruction finds nothing and is dropped.
KVQQuarantineClientUpdate::KVQQuarantineClientUpdate(RunLoop& loop,
                                                     std::shared_ptr<sc::IPCConnection> client,
                                                     quarantine::QuarantineThreatList& threatList)
    : loop_(loop), connection_(std::move(client)), threatList_(threatList),
      self_(std::make_shared<KVQQuarantineClientUpdate*>(this)) {}

KVQQuarantineClientUpdate::~KVQQuarantineClientUpdate() = default;

// Sends at once and unmasked, with no file access check.
void KVQQuarantineClientUpdate::sendThreatListWithIDs(
    const std::vector<std::uint64_t>& identifiers) {
    pl::Array threats;
    for (auto& threat : threatList_.threatsWithIDs(identifiers)) {
        threats.emplace_back(std::move(threat));
    }
    connection_->sendThreatInfoList(threats);
}

void KVQQuarantineClientUpdate::sendFilteredThreatListWithIDs(
    const std::vector<std::uint64_t>& identifiers) {
    // Ids keep the order of their first arrival: 7, 9, 7 leaves 7, 9.
    for (const std::uint64_t identifier : identifiers) {
        if (pendingSet_.insert(identifier).second) {
            pendingIDs_.push_back(identifier);
        }
    }
    // Set even when no ids were given, so an empty request is answered too.
    pendingRequest_ = true;
    if (!isChecking()) {
        requestFileAccessCheck();
    }
}

void KVQQuarantineClientUpdate::sendFilteredThreatList() {
    pendingAll_ = true;
    pendingRequest_ = true;
    if (!isChecking()) {
        requestFileAccessCheck();
    }
}

void KVQQuarantineClientUpdate::requestFileAccessCheck() {
    // The whole list holds every id still listed that was pushed meanwhile.
    threatIDs_ = pendingAll_ ? threatList_.allThreatIDs() : std::move(pendingIDs_);
    // A moved-from vector has unspecified contents, so it is cleared explicitly; after a
    // whole-list request this drops the single ids.
    pendingIDs_.clear();
    pendingSet_.clear();
    pendingAll_ = false;
    pendingRequest_ = false;
    const std::uint64_t requestID = nextRequestID_++;
    requestID_ = requestID;
    // The checking thread only posts; the object is looked up inside the posted task, and an
    // answer whose number is no longer current is ignored.
    auto answer = [reply = loop_.ref(), alive = std::weak_ptr<KVQQuarantineClientUpdate*>(self_),
                   requestID](std::set<std::string, std::less<>> accessible) {
        reply.post([alive, requestID, accessible = std::move(accessible)] {
            const auto updater = alive.lock();
            if (updater && (*updater)->requestID_ == requestID) {
                (*updater)->fileAccessCheckAnswered(accessible);
            }
        });
    };
    try {
        // Paths and identity are gathered here, before the thread starts, so it never touches the
        // list or the connection.
        std::thread([paths = threatList_.pathsForThreatIDs(threatIDs_),
                     user = quarantine::identityOfUser(connection_->uid(), connection_->gid()),
                     answer] {
            answer(readablePaths(paths, user));
        }).detach();
    } catch (const std::system_error& failure) {
        // Without a thread nothing is shown: every component masked, the threats still sent.
        serverLog(log::Level::Error,
                  std::string("KVQQuarantineClientUpdate: no thread for a file-access check: ") +
                      failure.what());
        answer({});
    }
}

// Threats are fetched anew by id, so a component path that appeared after the check began is not
// in the set and gets masked.
void KVQQuarantineClientUpdate::fileAccessCheckAnswered(
    const std::set<std::string, std::less<>>& accessible) {
    connection_->sendThreatInfoList(
        filteredThreatList(threatList_.threatsWithIDs(threatIDs_), accessible));
    finishedFileAccessCheck();
}

// The finished check's state is cleared first, because the next request fills the same members.
void KVQQuarantineClientUpdate::finishedFileAccessCheck() {
    requestID_.reset();
    threatIDs_.clear();
    if (pendingRequest_) {
        requestFileAccessCheck();
    }
}

pl::Array KVQQuarantineClientUpdate::filteredThreatList(
    const std::vector<pl::Dictionary>& threats,
    const std::set<std::string, std::less<>>& accessible) {
    pl::Array filtered;
    filtered.reserve(threats.size());
    for (const pl::Dictionary& listed : threats) {
        // Masking works on a deep copy and leaves the caller's threats unchanged.
        pl::Dictionary threat = quarantine::mutableDictionaryDeepCopy(listed);
        bool masked = false;
        const auto components = threat.find(kit::QDMThreatComponents);
        pl::Array* list = components != threat.end() ? components->second.ifArray() : nullptr;
        pl::Array noComponents;
        for (pl::Value& element : list != nullptr ? *list : noComponents) {
            pl::Dictionary* component = element.ifDictionary();
            if (component == nullptr ||
                !isMaskedAway(quarantine::valueFor(*component, kit::QDMThreatComponentFilePath),
                              accessible)) {
                continue;
            }
            // Unlike the other fields, the location information is written even where the
            // component had none.
            masked = true;
            maskIfPresent(*component, kit::QDMThreatComponentFilePath);
            (*component)[pl::key(kit::QDMThreatComponentLocationInformation)] =
                pl::key(kMaskedText);
            maskIfPresent(*component, kit::QDMThreatComponentOriginalFilePath);
            maskIfPresent(*component, kit::QDMThreatComponentOriginalLocation);
        }
        if (masked) {
            // The same file's name, elsewhere in the threat.
            if (isMaskedAway(quarantine::valueFor(threat, kit::QDMEventFilePath), accessible)) {
                maskIfPresent(threat, kit::QDMEventFilePath);
            }
            // Removed whole rather than masked; a threat with no masked component keeps it.
            quarantine::eraseKey(threat, kit::QDMThreatSerialisation);
        }
        filtered.emplace_back(std::move(threat));
    }
    return filtered;
}

} // namespace tavrel::qserver
