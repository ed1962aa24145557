/*
 * Keeps the list of found threats in a store, one entry per identity, and tells a listener what
 * changed. A report enters through handleThreatDetailsMessage and either removes its threat as
 * resolved or goes on to be listed, where it is merged with an existing entry or added after room
 * is made. Three in-memory tables mirror the store's ids and identity keys; they change along with
 * it and are read again from it after a rollback. Changes are gathered as announcements during the
 * work and sent once the store has accepted them. The public entry points check that they run
 * where affinity_ permits.
 */
#include "scanserver/quarantine/threat_list.h"

#include "foundation/logger/logger.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"
#include "platform/sysinfo/sysinfo.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/quarantine/threat_identity.h"
#include "scanserver/quarantine/threat_merge.h"

#include <algorithm>

namespace tavrel::quarantine {
namespace {

using namespace scankit;

// The last action taken on a threat that means it is gone: disinfected (1), deleted (3) or
// removed as a whole (8).
constexpr std::int64_t kResolvingActions[] = {1, 3, 8};

bool hasText(const pl::Dictionary& dictionary, std::string_view key, std::string_view text) {
    const std::string* found = stringFor(dictionary, key);
    return found != nullptr && *found == text;
}

} // namespace

bool isResolvedThreatReport(const pl::Dictionary& threat) {
    const pl::Value* actions = valueFor(threat, QDMThreatActions);
    const pl::Array* list = actions != nullptr ? actions->ifArray() : nullptr;
    if (list == nullptr || list->empty()) {
        return false;
    }
    // The last action alone decides: {2, 3} counts as resolved, {3, 2} does not. A last entry that
    // is not an integer leaves the optional empty and the report unresolved.
    const std::optional<std::int64_t> last = list->back().ifInteger();
    const bool resolving =
        last && std::find(std::begin(kResolvingActions), std::end(kResolvingActions), *last) !=
                    std::end(kResolvingActions);
    // A pending reboot or full scan keeps the threat on the list even after a resolving action.
    return resolving && !isYes(threat, QDMThreatIsRebootRequired) &&
           !isYes(threat, QDMThreatIsFullScanRequired);
}

bool isFoundOnAccess(const pl::Dictionary& event) {
    const pl::Value* scanType = valueFor(event, QDMThreatScanType);
    // A missing scan type counts as on-access. One that is present but not an integer does not,
    // since an empty optional differs from the constant.
    return scanType == nullptr ||
           scanType->ifInteger() == std::optional<std::int64_t>(QDMThreatScanTypeOnAccess);
}

namespace {

std::optional<std::string> scanIdentifierOf(const pl::Dictionary& event) {
    const std::string* text = stringFor(event, kScanIdentifierKey);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Needs a dictionary in which QDMThreatId is set, as threatDictionaryFromEventNotification leaves
// it; the lookup result is dereferenced directly.
std::uint64_t listedIdentifier(const pl::Dictionary& threat) {
    return valueFor(threat, QDMThreatId)->ifUnsigned().value_or(0);
}

} // namespace

BootTimeSource systemBootTimeSource() {
    return [] { return sysinfo::bootTime(); };
}

// Works on a copy, so the caller's record keeps its component list and serialisation.
pl::Dictionary threatForUnprivilegedClients(const pl::Dictionary& threat) {
    pl::Dictionary stripped = threat;
    eraseKey(stripped, QDMThreatComponents);
    eraseKey(stripped, QDMThreatSerialisation);
    return stripped;
}

QuarantineThreatList::QuarantineThreatList(std::unique_ptr<KVQQuarantineDataStore> store,
                                           WallClock clock, BootTimeSource bootTime)
    : store_(std::move(store)), clock_(std::move(clock)), bootTimeSource_(std::move(bootTime)) {
    // Must come after store_ is set, because it reads the ids already stored; without it, known
    // threats would be listed again under new ids.
    rebuildIdentities();
}

void QuarantineThreatList::rebuildIdentities() {
    occupiedIdentifiers_.clear();
    identifierByKey_.clear();
    keyByIdentifier_.clear();
    for (const std::uint64_t identifier : store_->allThreatIDs()) {
        // The id is marked as taken before its record is read. A record that does not decode
        // therefore still blocks its id, and no new threat is given it.
        occupiedIdentifiers_.insert(identifier);
        const std::optional<pl::Dictionary> threat = store_->findThreatWithID(identifier);
        if (!threat) {
            continue;
        }
        const std::string key = threatIdentityKey(*threat);
        // When two records share an identity key, the first id keeps it. The second gets no
        // reverse entry, so forgetting it later leaves the first one's key in place.
        if (identifierByKey_.emplace(key, identifier).second) {
            keyByIdentifier_.emplace(identifier, key);
        }
    }
}

// A known identity keeps the id it was listed under, whatever its hash. An unknown one gets the
// first free id from its hash upwards: if "/tmp/Aa" is listed under h, the same threat in
// "/tmp/BB" also hashes to h, finds it taken and gets h + 1.
std::uint64_t QuarantineThreatList::identifierForListing(const std::string& identityKey,
                                                         std::uint64_t hash) const {
    if (const auto found = identifierByKey_.find(identityKey); found != identifierByKey_.end()) {
        return found->second;
    }
    // The store holds at most a few hundred ids, so the walk is short; it wraps at 2^64 like
    // the hash does.
    std::uint64_t identifier = hash;
    while (occupiedIdentifiers_.contains(identifier)) {
        ++identifier;
    }
    return identifier;
}

std::uint64_t QuarantineThreatList::identifierForThreat(const pl::Dictionary& threat) const {
    return identifierForListing(threatIdentityKey(threat), identifierForThreatInfo(threat));
}

// Gives the id under which a moved single-component threat was listed at its earlier place. If
// that place is not listed, the walk yields a free id instead, so a result does not prove that an
// entry exists.
std::optional<std::uint64_t>
QuarantineThreatList::previousIdentifierOfMovedThreat(const pl::Dictionary& threat) const {
    if (!isSingleComponentThreat(threat) || !ThreatHasBeenMoved(threat)) {
        return std::nullopt;
    }
    const std::string* name = stringFor(threat, QDMThreatName);
    const std::string* earlier = firstComponentString(threat, QDMThreatComponentOriginalLocation);
    return identifierForListing(singleComponentIdentityKey(name, earlier),
                                identifierForThreatWithName(name, earlier));
}

pl::Dictionary
QuarantineThreatList::threatDictionaryFromEventNotification(const pl::Dictionary& event) {
    affinity_.check();
    pl::Dictionary threat = mutableDictionaryDeepCopy(event);
    // Replaces an identifier the event may have carried: the list assigns ids by its own tables.
    // The deep copy keeps the caller's event unchanged.
    threat[std::string(QDMThreatId)] = identifierForThreat(threat);
    return threat;
}

// Returns the id the threat is listed under, or nothing when the event is of another kind, reports
// a resolved threat or could not be listed.
std::optional<std::uint64_t>
QuarantineThreatList::handleThreatDetailsMessage(const pl::Dictionary& event,
                                                 WorkerPrivilege worker, uid_t finder) {
    affinity_.check();
    if (!hasText(event, QDMEventSeverity, QDMEventSeverityThreat) ||
        !hasText(event, QDMEventCategory, QDMEventCategoryThreatDetails)) {
        return std::nullopt;
    }
    pl::Dictionary threat = event;
    if (worker == WorkerPrivilege::User) {
        // A serialisation from a user's worker is not stored; the finder's uid is kept, so that
        // mayChangeListedThreat can hold the report to that user's own entries.
        eraseKey(threat, QDMThreatSerialisation);
    } else {
        // Zero stands for a finder who may change every entry, so the uid passed in is dropped for
        // workers other than User.
        finder = 0;
    }
    // Only root's reports come from the on-access service.
    if (worker == WorkerPrivilege::Root && isFoundOnAccess(threat) && onAccess_ != nullptr) {
        onAccess_->onaccessThreatEventReceived(threat);
    }
    if (isResolvedThreatReport(threat)) {
        removeThreatFromQDMEvent(threat, finder);
        return std::nullopt;
    }
    // Manual cleanup is demanded when a multi-component threat has been moved, when automatic
    // cleanup failed in a worker other than a user's, or when the threat cannot be disinfected.
    // One of these is enough, and merging does not clear the flag later.
    const bool listedAsReported =
        (isSingleComponentThreat(threat) || !ThreatHasBeenMoved(threat)) &&
        (!ThreatFailedAutomaticCleanup(threat) || worker == WorkerPrivilege::User) &&
        isYes(threat, QDMThreatIsDisinfectable);
    if (!listedAsReported) {
        threat[std::string(QDMThreatIsManualCleanupRequired)] = true;
    }
    return addThreatFromQDMEvent(threat, finder);
}

// Lists one report inside a single store transaction: drops the entry of an earlier place, merges
// with the entry of the same identity or prepares a new one, makes room, then writes. The ways out
// of the transaction are commit followed by announce, or abandon; a new return in between has to
// choose one of them.
std::optional<std::uint64_t>
QuarantineThreatList::addThreatFromQDMEvent(const pl::Dictionary& event, uid_t finder) {
    affinity_.check();
    pl::Dictionary threat = threatDictionaryFromEventNotification(event);
    const std::uint64_t identifier = listedIdentifier(threat);
    // Computed from the report, before threat is replaced by the merged record; the tables are
    // filled with it at the end.
    const std::string identityKey = threatIdentityKey(threat);
    // Checked before anything is touched, so a user's report about someone else's entry has no
    // effect at all.
    if (!mayChangeListedThreat(identifier, finder)) {
        return std::nullopt;
    }

    const std::optional<std::string> scanIdentifier = scanIdentifierOf(threat);
    const bool fromRescan =
        rescans_ != nullptr && scanIdentifier && rescans_->isRescan(*scanIdentifier);
    if (fromRescan) {
        // The rescan is told even if the threat turns out to be one it ignores.
        rescans_->rescanDidFindThreat(*scanIdentifier, identifier);
    }
    // Both lookups come before the removal below, which changes the tables and the store they
    // read.
    const std::optional<std::uint64_t> previousIdentifier = previousIdentifierOfMovedThreat(threat);
    const std::optional<pl::Dictionary> listed = store_->findThreatWithID(identifier);

    Announcements announcements;
    KVQQuarantineDataStore::Transaction transaction(*store_);
    // On failure the changes roll back, and what the list knows of the store is read again.
    const auto abandon = [&] {
        transaction.rollback();
        // The rollback restores the store but not the tables, from which forget may already have
        // erased ids.
        rebuildIdentities();
        return std::nullopt;
    };
    bool failed = false;
    // A moved threat gets a new identity, so its earlier entry has to go or it would be listed
    // twice. The ordinary removal rules apply: an entry that still needs a full scan stays, and
    // that is not a failure.
    if (previousIdentifier && *previousIdentifier != identifier &&
        mayChangeListedThreat(*previousIdentifier, finder)) {
        failed = !removeThreatsInTransaction({*previousIdentifier}, RemovalRequester::Server,
                                             FullRootScan::NotCompleted, announcements);
    }
    bool unchanged = false;
    if (!failed && listed) {
        // Merging into a copy leaves the listed record untouched for the comparison that follows.
        pl::Dictionary merged = mutableDictionaryDeepCopy(*listed);
        updateThreatInfo(merged, threat, fromRescan ? ReportOrigin::Rescan : ReportOrigin::Scan,
                         {clock_(), threatDetectedBeforeLastReboot(*listed)});
        // The merge only ever raises the full-scan flag, so it has to be cleared here once a
        // rescan begun after a full root scan has found the threat again.
        if (fromRescan && rescans_->rescanStartedAfterFullRootScan(*scanIdentifier) &&
            isYes(merged, QDMThreatIsFullScanRequired)) {
            eraseKey(merged, QDMThreatIsFullScanRequired);
        }
        // An identical record is neither rewritten nor announced, but its id is still returned.
        unchanged = merged == *listed;
        if (!unchanged) {
            // An update is a removal followed by an add under the same id. This also frees the
            // entry's own slot, so updating a full list pushes out no other threat.
            failed = !forget(identifier);
            threat = std::move(merged);
        }
    } else if (!failed && fromRescan &&
               rescans_->isIgnoringThreatID(*scanIdentifier,
                                            previousIdentifier.value_or(identifier))) {
        if (!transaction.commit()) {
            return abandon();
        }
        announce(announcements);
        return std::nullopt;
    } else if (!failed) {
        // Applies to new entries; merged ones have been cut to the limit by updateThreatInfo.
        ThreatLimitToMaxComponents(threat);
    }
    bool noRoom = false;
    if (!failed && !unchanged) {
        const Room room = makeRoomForOneMore(announcements, finder);
        // A list full of other users' threats is an expected outcome, not a failure, so the
        // transaction is committed and the removal of an earlier place stands.
        noRoom = room == Room::NoneForFinder;
        failed = room == Room::Failed || (!noRoom && !store_->addThreat(threat, finder));
    }
    if (noRoom) {
        tavrellogger_log(tavrel::log::Level::Error,
                         "KVQQuarantineServer: the threat list is full of other users' threats; "
                         "threat of user " +
                             std::to_string(finder) + " not listed");
        if (!transaction.commit()) {
            return abandon();
        }
        announce(announcements);
        return std::nullopt;
    }
    if (failed || !transaction.commit()) {
        tavrellogger_log(tavrel::log::Level::Error,
                         "KVQQuarantineServer could not list threat " + std::to_string(identifier));
        return abandon();
    }
    // The tables learn the new id only after the commit, so a failed write leaves no trace of it
    // in them.
    if (!unchanged) {
        occupiedIdentifiers_.insert(identifier);
        identifierByKey_[identityKey] = identifier;
        keyByIdentifier_[identifier] = identityKey;
        // Room was made before one record was added, so this holds as long as the store counts
        // correctly.
        if (store_->count() > kMaximumListedThreats) {
            throw QuarantineStoreError("Maximum number of threats exceeded");
        }
        announcements.listed.push_back(identifier);
    }
    // Sent last, so the listener does not hear of changes that were rolled back.
    announce(announcements);
    return identifier;
}

// Takes a resolved threat off the list. The removal rules are not consulted: the caller has
// already checked that the report has no reboot or full scan pending.
void QuarantineThreatList::removeThreatFromQDMEvent(const pl::Dictionary& event, uid_t finder) {
    affinity_.check();
    pl::Dictionary threat = threatDictionaryFromEventNotification(event);
    const std::uint64_t identifier = listedIdentifier(threat);
    if (!mayChangeListedThreat(identifier, finder)) {
        return;
    }
    if (!forget(identifier)) {
        rebuildIdentities();
        return;
    }
    Announcements announcements;
    // The listener gets the report's own dictionary as the resolved threat, followed by the
    // removal of its id.
    announcements.resolved = std::move(threat);
    announcements.removals.push_back({{identifier}, ThreatRemovalReason::NoLongerExists});
    announce(announcements);
}

// All or nothing: if one removal or the commit fails, the store and the tables go back to their
// former state.
void QuarantineThreatList::removeThreats(const std::vector<std::uint64_t>& identifiers,
                                         RemovalRequester requester, FullRootScan fullRootScan) {
    affinity_.check();
    Announcements announcements;
    KVQQuarantineDataStore::Transaction transaction(*store_);
    if (!removeThreatsInTransaction(identifiers, requester, fullRootScan, announcements) ||
        !transaction.commit()) {
        transaction.rollback();
        rebuildIdentities();
        // After a failure the listener still gets one call, with the usual reason and an empty id
        // list, so it learns that the request has ended.
        announcements.removals.clear();
        announcements.removals.push_back({{},
                                          requester == RemovalRequester::Client
                                              ? ThreatRemovalReason::RemovedFromQuarantineList
                                              : ThreatRemovalReason::NoLongerExists});
    }
    announce(announcements);
}

// Needs a transaction opened by the caller. On false some ids may already be forgotten, so the
// caller must roll back and rebuild the tables.
bool QuarantineThreatList::removeThreatsInTransaction(const std::vector<std::uint64_t>& identifiers,
                                                      RemovalRequester requester,
                                                      FullRootScan fullRootScan,
                                                      Announcements& announcements) {
    std::vector<std::uint64_t> removed;
    for (const std::uint64_t identifier : identifiers) {
        // An id held back by the rules is skipped without an error and is missing from the
        // announced removals.
        if (!removalRuleAllows(identifier, requester, fullRootScan)) {
            continue;
        }
        if (!forget(identifier)) {
            return false;
        }
        removed.push_back(identifier);
    }
    // Added even when nothing was removed, so a request is answered with an empty list rather than
    // silence.
    announcements.removals.push_back(
        {std::move(removed), requester == RemovalRequester::Client
                                 ? ThreatRemovalReason::RemovedFromQuarantineList
                                 : ThreatRemovalReason::NoLongerExists});
    return true;
}

bool QuarantineThreatList::removalRuleAllows(std::uint64_t identifier, RemovalRequester requester,
                                             FullRootScan fullRootScan) {
    // A client's request overrides a pending full scan or reboot.
    if (requester == RemovalRequester::Client) {
        return true;
    }
    // Not listed, or a record that no longer decodes: counts as removed.
    const std::optional<pl::Dictionary> threat = store_->findThreatWithID(identifier);
    if (!threat) {
        return true;
    }
    // Tested before the reboot flag and decisive: with both flags set, a completed full root scan
    // is enough and the reboot is not looked at.
    if (isYes(*threat, QDMThreatIsFullScanRequired)) {
        return fullRootScan == FullRootScan::Completed;
    }
    if (isYes(*threat, QDMThreatIsRebootRequired)) {
        // Detected before the last boot means that the required reboot has taken place since.
        return threatDetectedBeforeLastReboot(*threat);
    }
    return true;
}

// Drops the oldest entries until one more fits under the limit. A user's report can push out only
// that user's own entries, and gives NoneForFinder if there are none. A report with finder 0 takes
// the oldest entry of another uid first and one of finder 0 when no other is left.
QuarantineThreatList::Room QuarantineThreatList::makeRoomForOneMore(Announcements& announcements,
                                                                    uid_t finder) {
    const auto sameUser = [finder](uid_t listedFinder) { return listedFinder == finder; };
    const auto anyUser = [](uid_t listedFinder) { return listedFinder != 0; };
    while (store_->count() >= kMaximumListedThreats) {
        std::optional<std::uint64_t> oldest;
        if (finder != 0) {
            oldest = store_->identifierOfOldestThreat(sameUser);
            if (!oldest) {
                return Room::NoneForFinder;
            }
        } else if (!(oldest = store_->identifierOfOldestThreat(anyUser))) {
            oldest = store_->identifierOfOldestThreat();
        }
        if (!oldest || !forget(*oldest)) {
            return Room::Failed;
        }
        announcements.removals.push_back(
            {{*oldest}, ThreatRemovalReason::RemovedFromQuarantineList});
    }
    return Room::Made;
}

// Finder 0 may change everything. Others may change their own entries and ids with no recorded
// finder: user 501 may not touch an entry listed by 0 or by 502.
bool QuarantineThreatList::mayChangeListedThreat(std::uint64_t identifier, uid_t finder) {
    if (finder == 0) {
        return true;
    }
    const std::optional<uid_t> listedFinder = store_->finderOfThreatWithID(identifier);
    return !listedFinder || *listedFinder == finder;
}

// Removes an entry from the store first and from the tables only if that worked, so both still
// agree after a failure. The key is erased through the reverse table, which leaves alone a key
// that belongs to another id.
bool QuarantineThreatList::forget(std::uint64_t identifier) {
    if (!store_->removeThreatWithID(identifier)) {
        return false;
    }
    occupiedIdentifiers_.erase(identifier);
    if (const auto found = keyByIdentifier_.find(identifier); found != keyByIdentifier_.end()) {
        identifierByKey_.erase(found->second);
        keyByIdentifier_.erase(found);
    }
    return true;
}

// Removals go out before listings, so a listener sees a moved threat leave its earlier id before
// the new one appears. Without a listener the announcements are dropped.
void QuarantineThreatList::announce(const Announcements& announcements) {
    if (listener_ == nullptr) {
        return;
    }
    if (announcements.resolved) {
        listener_->threatResolved(*announcements.resolved);
    }
    for (const auto& [identifiers, reason] : announcements.removals) {
        listener_->threatsRemoved(identifiers, reason);
    }
    if (!announcements.listed.empty()) {
        listener_->threatsListed(announcements.listed);
    }
}

// False means "not known to be before": without a date or a boot time, a threat that waits for a
// reboot stays listed.
bool QuarantineThreatList::threatDetectedBeforeLastReboot(const pl::Dictionary& threat) {
    affinity_.check();
    std::optional<pl::Date> detected;
    // The latest detection counts before the first one. A value that is not a date is passed over
    // and the next key is tried.
    for (const auto key : {QDMThreatDateDetectedLast, QDMThreatDateDetected}) {
        if (const pl::Value* value = valueFor(threat, key)) {
            if ((detected = value->ifDate())) {
                break;
            }
        }
    }
    if (!detected) {
        return false;
    }
    // The outer optional records that the source was asked, the inner one whether it knew the
    // answer. An unknown boot time is thus remembered too, and the source is asked once.
    if (!bootTime_) {
        bootTime_ = bootTimeSource_();
    }
    // Strictly earlier: with a boot at 1000, a detection at 999.5 is before it and one at 1000 is
    // not.
    return *bootTime_ && detected->unixTime() < static_cast<double>(**bootTime_);
}

std::size_t QuarantineThreatList::count() {
    affinity_.check();
    return store_->count();
}

std::optional<pl::Dictionary>
QuarantineThreatList::findThreatInfoWithIdentifier(std::uint64_t identifier) {
    affinity_.check();
    return store_->findThreatWithID(identifier);
}

// Ids without a readable record are left out, so the result can be shorter than the request and
// positions need not match.
std::vector<pl::Dictionary>
QuarantineThreatList::threatsWithIDs(const std::vector<std::uint64_t>& identifiers) {
    affinity_.check();
    std::vector<pl::Dictionary> threats;
    for (const std::uint64_t identifier : identifiers) {
        if (std::optional<pl::Dictionary> threat = store_->findThreatWithID(identifier)) {
            threats.push_back(std::move(*threat));
        }
    }
    return threats;
}

std::vector<std::string> QuarantineThreatList::pathsForThreatID(std::uint64_t identifier) {
    affinity_.check();
    const std::optional<pl::Dictionary> threat = store_->findThreatWithID(identifier);
    return threat ? ThreatComponentFilePaths(*threat) : std::vector<std::string>{};
}

// Joins the paths in the order of the ids. A path that occurs in two threats appears twice, and
// unknown ids add nothing.
std::vector<std::string>
QuarantineThreatList::pathsForThreatIDs(const std::vector<std::uint64_t>& identifiers) {
    affinity_.check();
    std::vector<std::string> paths;
    for (const std::uint64_t identifier : identifiers) {
        std::vector<std::string> more = pathsForThreatID(identifier);
        paths.insert(paths.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
    return paths;
}

std::vector<std::string> QuarantineThreatList::allThreatComponentPaths() {
    affinity_.check();
    return pathsForThreatIDs(store_->allThreatIDs());
}

std::vector<std::uint64_t> QuarantineThreatList::allThreatIDs() {
    affinity_.check();
    return store_->allThreatIDs();
}

} // namespace tavrel::quarantine
