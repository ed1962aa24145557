/*
 * Scans the files of the listed quarantine threats again and removes the threats that are no
 * longer found. A rescan begins with every listed ID in a set of unfound ones. Each threat found,
 * and each file that exists but could not be read, takes IDs out of that set; a finished scan
 * passes the rest on for removal, while an aborted one removes nothing. KVQQuarantineRescanner
 * drives one worker and turns its messages into calls on QuarantineRescans, which owns it and
 * keeps the sets by scan identifier.
 */
#include "scanserver/rescan/quarantine_rescans.h"

#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_configuration.h"
#include "outside/scankit/scan_item.h"
#include "outside/scankit/scan_keys.h"
#include "outside/scankit/threat_keys.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tavrel::rescan {

namespace {

namespace sc = scanclient;

// A missing key and a value that is not a string both read as "", so callers need no check of
// their own.
std::string textOf(const pl::Dictionary& message, std::string_view name) {
    const auto found = message.find(name);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

// A flag that is missing or not a boolean counts as not set.
bool isYes(const pl::Dictionary& threat, std::string_view name) {
    const auto found = threat.find(name);
    return found != threat.end() && found->second.boolOr(false);
}

// The archived "Quarantine Rescanner" scan of the paths, and its identifier.
std::pair<pl::Data, std::string> rescanArchive(const std::vector<std::string>& paths) {
    auto scan = sc::ClientScan::create();
    scan->setName(std::string(kQuarantineRescannerScanName));
    scan->setGroup(scankit::QDMScanGroupInternal);
    for (const std::string& path : paths) {
        // Inserting at index 0 reverses the order: paths a, b end up as b, a.
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(path, true), 0);
    }
    // Archives must be scanned here. A threat inside one would otherwise go unfound, and the end
    // of the rescan would take it for gone. The same holds for controlled applications.
    pl::Dictionary options = scankit::QDMScanConfiguration::defaultConfigOptions();
    options[pl::key(scankit::QDMScanArchivesKey)] = true;
    options[pl::key(scankit::QDMScanControlledApplicationsKey)] = true;
    scan->setConfiguration(std::make_shared<scankit::QDMScanConfiguration>(std::move(options)));
    return {scan->encodeAsServerScan(), scan->identifier()};
}

} // namespace

KVQQuarantineRescanner::KVQQuarantineRescanner(QuarantineRescans& owner,
                                               scanserver::ScanWorkerPool& pool,
                                               scanserver::ScanWorkerDelegate& dispatcher)
    : owner_(owner), pool_(pool), dispatcher_(dispatcher) {}

KVQQuarantineRescanner::~KVQQuarantineRescanner() = default;

// Serves one scan per object, since ended_ is never reset. The observers are in place before the
// start message is sent, so no answer of the worker can be missed.
void KVQQuarantineRescanner::rescanFiles(const std::vector<std::string>& paths,
                                         bool afterRootFullScan) {
    afterFullScanStartedAsRoot_ = afterRootFullScan;
    auto [archive, identifier] = rescanArchive(paths);
    scanID_ = std::move(identifier);
    scanWorker_ = scanserver::WorkerLease(pool_.workerForUser(0, 0));
    // The observers are bound to this worker, so that messages and the end of other workers do not
    // reach this rescan.
    const scanserver::ScanWorker* worker = scanWorker_.get();
    auto& center = notify::LocalNotificationCenter::defaultCenter();
    messageObservation_ =
        center.addObserver(pl::key(scanserver::kScanWorkerDidReceiveMessageNotification), worker,
                           [this](const notify::LocalNotification& notification) {
                               workerMessage(notification.userInfo);
                           });
    terminationObservation_ =
        center.addObserver(pl::key(scanserver::kScanWorkerDidTerminateNotification), worker,
                           [this](const notify::LocalNotification&) { end(false); });
    // Must come before the start message: it sets up the unfound IDs. A find reported without that
    // set would be ignored, and its threat would later count as gone.
    owner_.rescanDidStart(scanID_);
    scanWorker_->setDelegate(&dispatcher_);
    scanWorker_->sendMessage(
        pl::Dictionary{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageStart},
                       {pl::key(sc::kScanIdentifierKey), scanID_},
                       {pl::key(sc::kScanArchivedKey), std::move(archive)}});
    // A worker that could not be launched announces its end from the loop: the rescan aborts.
}

bool KVQQuarantineRescanner::isIgnoringThreatID(std::uint64_t identifier) const {
    return ignoredIDs_.contains(identifier);
}

// Adds to the IDs already ignored and replaces none: after calls with {1} and {2}, both are
// ignored.
void KVQQuarantineRescanner::setIgnoringThreatIDs(const std::vector<std::uint64_t>& identifiers) {
    ignoredIDs_.insert(identifiers.begin(), identifiers.end());
}

// A fatal error is handled before the identifier is compared, so it ends the rescan whatever scan
// it names. All other messages must carry this scan's identifier. A stop counts as finished only
// if its completion value is the integer 1; if the value is missing or different, the rescan
// aborts and no threat is removed.
void KVQQuarantineRescanner::workerMessage(const pl::Dictionary& message) {
    if (message.contains(scankit::QDMEventFatalError)) {
        end(false);
        return;
    }
    if (textOf(message, sc::kScanIdentifierKey) != scanID_) {
        return;
    }
    if (message.contains(scankit::QDMEventEngineError)) {
        owner_.rescanCouldNotRead(scanID_, textOf(message, scankit::QDMEventFilePath));
        return;
    }
    if (textOf(message, sc::kScanMessageTypeKey) == sc::kScanMessageStopped) {
        const auto complete = message.find(sc::kScanCompleteKey);
        end(complete != message.end() && complete->second.integerOr(0) == 1);
    }
}

// Only the first outcome counts. The worker may terminate after it has reported its stop, and
// without ended_ that would report an abort on top of the finish.
void KVQQuarantineRescanner::end(bool complete) {
    if (ended_) {
        return;
    }
    ended_ = true;
    // The owner lets this rescanner go from its loop, after this call.
    if (complete) {
        owner_.rescanDidFinish(scanID_);
    } else {
        owner_.rescanDidAbort(scanID_);
    }
}

QuarantineRescans::QuarantineRescans(RunLoop& loop, quarantine::QuarantineThreatList& threatList,
                                     scanserver::ScanWorkerPool& pool,
                                     scanserver::ScanWorkerDelegate& dispatcher,
                                     std::chrono::seconds quietPeriod)
    : loop_(loop), threatList_(threatList), pool_(pool), dispatcher_(dispatcher),
      rescanDelay_(loop, quietPeriod, [this] {
          // A fresh root worker loads the new virus data.
          pool_.retireCurrentWorkers();
          rescanAllThreats();
      }) {}

QuarantineRescans::~QuarantineRescans() = default;

// Both folders lead to the same reaction, so the index of the changed one is dropped. On failure
// no watch is kept and the result is false.
bool QuarantineRescans::startWatchingVirusData(std::string* error) {
    affinity_.check();
    virusDataWatch_ = VirusDataWatch::start(
        loop_,
        {paths::resolve(std::string(kVirusDataFolderJDF)),
         paths::resolve(std::string(kVirusDataFolderVDB))},
        [this](std::size_t) { virusDataChanged(); }, error);
    return virusDataWatch_ != nullptr;
}

void QuarantineRescans::rescanAllThreats() {
    affinity_.check();
    rescanAllThreatsAfterFullRootScanCompleted(false);
}

// Only one rescan runs at a time, and a request made while one is pending is dropped, not queued.
// rootWorker says whether a full root scan has just completed; it is kept with the rescan and
// decides at the end which removal rule applies.
void QuarantineRescans::rescanAllThreatsAfterFullRootScanCompleted(bool rootWorker) {
    affinity_.check();
    if (isRescanPending()) {
        return;
    }
    const std::vector<std::string> paths = threatList_.allThreatComponentPaths();
    // With no component path there is nothing to scan, so no worker is started and all listed IDs
    // go straight to the removal rule.
    if (paths.empty()) {
        threatList_.removeThreats(threatList_.allThreatIDs(), quarantine::RemovalRequester::Server,
                                  rootWorker ? quarantine::FullRootScan::Completed
                                             : quarantine::FullRootScan::NotCompleted);
        return;
    }
    // Stored before it starts, so that runningRescanner can find it once messages for its scan
    // come in.
    rescanner_ = std::make_unique<KVQQuarantineRescanner>(*this, pool_, dispatcher_);
    rescanner_->rescanFiles(paths, rootWorker);
}

// Matters only while a rescan runs: the scan may still come across a threat the client has just
// removed, and isIgnoringThreatID then answers true for it.
void QuarantineRescans::clientRemovedThreatIDs(const std::vector<std::uint64_t>& identifiers) {
    affinity_.check();
    if (rescanner_ && isRescanPending()) {
        rescanner_->setIgnoringThreatIDs(identifiers);
    }
}

// Tests for the entry, not its content. Once every threat has been found the set is empty, but the
// scan is still a rescan until forget drops the entry.
bool QuarantineRescans::isRescan(const std::string& scanIdentifier) {
    affinity_.check();
    return rescanUnfoundThreatIDs_.contains(scanIdentifier);
}

// Comparing the identifier keeps a late call for an earlier scan from reaching the present
// rescanner. The result is null if none runs or the identifier differs.
KVQQuarantineRescanner*
QuarantineRescans::runningRescanner(const std::string& scanIdentifier) const {
    return rescanner_ && rescanner_->scanID() == scanIdentifier ? rescanner_.get() : nullptr;
}

// An identifier without an entry belongs to no running rescan and is passed over.
void QuarantineRescans::rescanDidFindThreat(const std::string& scanIdentifier,
                                            std::uint64_t identifier) {
    affinity_.check();
    if (const auto found = rescanUnfoundThreatIDs_.find(scanIdentifier);
        found != rescanUnfoundThreatIDs_.end()) {
        found->second.erase(identifier);
    }
}

bool QuarantineRescans::isIgnoringThreatID(const std::string& scanIdentifier,
                                           std::uint64_t identifier) {
    affinity_.check();
    const KVQQuarantineRescanner* rescanner = runningRescanner(scanIdentifier);
    return rescanner != nullptr && rescanner->isIgnoringThreatID(identifier);
}

bool QuarantineRescans::rescanStartedAfterFullRootScan(const std::string& scanIdentifier) {
    const KVQQuarantineRescanner* rescanner = runningRescanner(scanIdentifier);
    return rescanner != nullptr && rescanner->rescanStartedAfterFullRootScan();
}

// With 3, 5 and 9 listed, and 3 and 9 found again, only 5 is left at the end. A threat listed
// after this point is not in the set, so this rescan cannot remove it.
void QuarantineRescans::rescanDidStart(const std::string& scanIdentifier) {
    affinity_.check();
    const std::vector<std::uint64_t> listed = threatList_.allThreatIDs();
    rescanUnfoundThreatIDs_[scanIdentifier] = std::set<std::uint64_t>(listed.begin(), listed.end());
}

void QuarantineRescans::rescanDidFinish(const std::string& scanIdentifier) {
    affinity_.check();
    const auto found = rescanUnfoundThreatIDs_.find(scanIdentifier);
    if (found == rescanUnfoundThreatIDs_.end()) {
        return;
    }
    // Has to be read before forget, which gives the rescanner away; afterwards the answer would be
    // false.
    const bool afterFullRootScan = rescanStartedAfterFullRootScan(scanIdentifier);
    // The flags a rescan clears (clearThreatFlagsFollowingRescan) decide, with the removal
    // rule, which threats not found again may go: a full-scan threat only after a completed
    // full root scan, a reboot threat only when detected before the last boot.
    std::vector<std::uint64_t> gone;
    for (const std::uint64_t identifier : found->second) {
        const std::optional<pl::Dictionary> threat =
            threatList_.findThreatInfoWithIdentifier(identifier);
        // An ID whose threat is no longer listed has no reboot to wait for and is passed on with
        // the others.
        const bool waitsForReboot = threat && isYes(*threat, scankit::QDMThreatIsRebootRequired) &&
                                    !threatList_.threatDetectedBeforeLastReboot(*threat);
        if (!waitsForReboot) {
            gone.push_back(identifier);
        }
    }
    // Erases the set that found points into, so found must not be used from here on; gone holds
    // its own copies.
    forget(scanIdentifier);
    threatList_.removeThreats(gone, quarantine::RemovalRequester::Server,
                              afterFullRootScan ? quarantine::FullRootScan::Completed
                                                : quarantine::FullRootScan::NotCompleted);
}

// A file that is there but could not be read proves nothing about its threats. Those with a
// component at or beneath the path leave the unfound set and so stay listed.
void QuarantineRescans::rescanCouldNotRead(const std::string& scanIdentifier,
                                           const std::string& path) {
    affinity_.check();
    const auto found = rescanUnfoundThreatIDs_.find(scanIdentifier);
    if (found == rescanUnfoundThreatIDs_.end() || path.empty()) {
        return;
    }
    // The kit reports a path that is gone with the same error as one it could not read: a
    // removed file is no reason to keep its threat. Nor is a link put in its place or in place
    // of a folder above it, which the rescan never follows: the file the threat was found in is
    // no longer at that path.
    struct stat info {};
    // Only these two errors prove that the file is gone. After any other, such as a denied access,
    // the checks go on and the threat may be kept.
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return;
    }
    // realpath returns no trailing slash, so "/a/b/" would differ from its own resolved form and
    // look like a link. The size check leaves "/" itself alone.
    std::string direct = path;
    while (direct.size() > 1 && direct.ends_with('/')) {
        direct.pop_back();
    }
    char resolved[PATH_MAX];
    // A resolved path that differs means a link on the way. If realpath fails, nothing is proved
    // and the threat is kept.
    if (::realpath(direct.c_str(), resolved) != nullptr && direct != resolved) {
        return;
    }
    // For "/a/b" this accepts "/a/b" and "/a/b/c" but not "/a/bc". The index is within the string:
    // a component that starts with the path and is not equal to it is longer.
    const auto isAtOrBeneath = [&path](const std::string& component) {
        return component == path || (component.starts_with(path) &&
                                     (path.ends_with('/') || component[path.size()] == '/'));
    };
    // One matching component is enough to keep the whole threat.
    std::erase_if(found->second, [&](std::uint64_t identifier) {
        const std::vector<std::string> components = threatList_.pathsForThreatIDs({identifier});
        return std::ranges::any_of(components, isAtOrBeneath);
    });
}

// Only drops the bookkeeping. The scan did not get through all files, so an ID still unfound says
// nothing about its threat.
void QuarantineRescans::rescanDidAbort(const std::string& scanIdentifier) {
    affinity_.check();
    forget(scanIdentifier);
}

// The identifier passed in may be the rescanner's own scanID_. It stays valid because the
// rescanner is moved into the posted task and destroyed only when the loop lets that task go. An
// identifier other than the running one leaves the rescanner in place.
void QuarantineRescans::forget(const std::string& scanIdentifier) {
    rescanUnfoundThreatIDs_.erase(scanIdentifier);
    if (runningRescanner(scanIdentifier) != nullptr) {
        // The rescanner may be inside its own worker observation: release it from the loop.
        loop_.post([ended = std::shared_ptr<KVQQuarantineRescanner>(std::move(rescanner_))] {});
    }
}

} // namespace tavrel::rescan
