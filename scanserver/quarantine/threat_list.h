// The threat list of the scan server's quarantine: which threat events enter it, how a repeated
// report merges into the listed threat, the cap of 200 threats with eviction of the oldest, and
// when threats leave it (a resolved report, a client's removal, the removal rule for the server's
// own removals). It owns the store (quarantine_data_store.h) and tells a listener what clients
// must learn; the quarantine socket sends that to each connection.
//
// Identifiers: a threat's id starts at its hash (threat_identity.h); when that id already holds
// another threat, the list walks on to the id that holds the same threat, or to the first free
// one, so two threats whose hashes collide are listed, and resolved, apart.
//
// Threat events from a worker that does not run as root are outside input (its user controls
// that process): they are listed without their QDMThreatSerialisation, so that a clean-up run as
// root never acts on data a user made; they are never taken as found on access; and they resolve
// or change only threats that user's workers listed. Each listed threat keeps the uid of its
// finder (0 once root's worker reported it too).
//
// The cap of 200 never lets one user's threats push out another's: a user's new threat makes
// room by evicting that user's oldest (none left: it is not listed); root's evicts the oldest of
// the users' threats first, then root's own.
//
// Every change is committed before the call returns; the removal and re-adding of a merge, and an
// addition with the evictions that made room for it, commit together. Clients are told only
// after the commit.
//
// Not for: connections, per-user filtering, clean-up requests (the quarantine socket), rescans
// and on-access handling, which answer the questions of ThreatListRescans and
// ThreatListOnAccess.
// Threads: the scan server's main thread only.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/threat_list_keys.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tavrel::quarantine {

// Most threats the list holds.
inline constexpr std::size_t kMaximumListedThreats = 200;

// What every quarantine connection must be told. Called on the main thread after the change is
// committed, in the order the changes happened.
class ThreatListListener {
  public:
    virtual ~ThreatListListener() = default;
    // Threats were added or changed: send them (sendThreatsWithIDs:toClient:).
    virtual void threatsListed(const std::vector<std::uint64_t>& identifiers) = 0;
    // A resolved threat left the list: its final dictionary, sent before the removal notice,
    // whole to root connections and as threatForUnprivilegedClients to the others.
    virtual void threatResolved(const pl::Dictionary& finalThreat) = 0;
    // Threats left the list ("ThreatRemovedNotification"); the list may be empty.
    virtual void threatsRemoved(const std::vector<std::uint64_t>& identifiers,
                                ThreatRemovalReason reason) = 0;
};

// The rescans' answers about threat events of a rescan. A list given none (a test's) runs
// without them: no event belongs to a rescan.
class ThreatListRescans {
  public:
    virtual ~ThreatListRescans() = default;
    virtual bool isRescan(const std::string& scanIdentifier) = 0;
    virtual void rescanDidFindThreat(const std::string& scanIdentifier,
                                     std::uint64_t identifier) = 0;
    virtual bool isIgnoringThreatID(const std::string& scanIdentifier,
                                    std::uint64_t identifier) = 0;
    virtual bool rescanStartedAfterFullRootScan(const std::string& scanIdentifier) = 0;
};

// The on-access handling, handed every listed threat found on access. A list given none hands
// nothing off.
class ThreatListOnAccess {
  public:
    virtual ~ThreatListOnAccess() = default;
    virtual void onaccessThreatEventReceived(const pl::Dictionary& event) = 0;
};

enum class WorkerPrivilege { Root, User };
enum class RemovalRequester { Client, Server };
enum class FullRootScan { NotCompleted, Completed };

// The boot time in seconds since the epoch, or none when it cannot be read.
using BootTimeSource = std::function<std::optional<std::time_t>()>;
BootTimeSource systemBootTimeSource();

// A report whose last action means the threat is gone (and nothing waits for a reboot or a full
// scan): it takes the threat off the list.
bool isResolvedThreatReport(const pl::Dictionary& threat);
// A report of the on-access service: QDMThreatScanType 0, or missing.
bool isFoundOnAccess(const pl::Dictionary& event);

// The dictionary of a resolved threat as connections that are not root receive it: without its
// components and serialisation.
pl::Dictionary threatForUnprivilegedClients(const pl::Dictionary& threat);

class QuarantineThreatList {
  public:
    QuarantineThreatList(std::unique_ptr<KVQQuarantineDataStore> store, WallClock clock,
                         BootTimeSource bootTime);
    QuarantineThreatList(const QuarantineThreatList&) = delete;
    QuarantineThreatList& operator=(const QuarantineThreatList&) = delete;

    // Not owned; null for none. Must outlive the list or be replaced first.
    void setListener(ThreatListListener* listener) { listener_ = listener; }
    void setRescans(ThreatListRescans* rescans) { rescans_ = rescans; }
    void setOnAccess(ThreatListOnAccess* onAccess) { onAccess_ = onAccess; }

    // A worker's threat event (or the on-access report, as Root): the listed id, or none when
    // the event is not a threat-details threat event, was resolved, or was not listed.
    // `finder` is the uid of a User worker (ignored for Root, whose finder is 0).
    std::optional<std::uint64_t> handleThreatDetailsMessage(const pl::Dictionary& event,
                                                            WorkerPrivilege worker,
                                                            uid_t finder = 0);
    std::optional<std::uint64_t> addThreatFromQDMEvent(const pl::Dictionary& event,
                                                       uid_t finder = 0);
    void removeThreatFromQDMEvent(const pl::Dictionary& event, uid_t finder = 0);

    // Applies the removal rule to each id, then tells the listener which ids went (also none).
    void removeThreats(const std::vector<std::uint64_t>& identifiers, RemovalRequester requester,
                       FullRootScan fullRootScan = FullRootScan::NotCompleted);

    // threatDetectedBeforeLastReboot: the latest detection date is before the boot time, which
    // is read once and kept.
    bool threatDetectedBeforeLastReboot(const pl::Dictionary& threat);

    std::size_t count();
    std::optional<pl::Dictionary> findThreatInfoWithIdentifier(std::uint64_t identifier);
    // Listed ids in the order given; others skipped.
    std::vector<pl::Dictionary> threatsWithIDs(const std::vector<std::uint64_t>& identifiers);
    std::vector<std::string> pathsForThreatID(std::uint64_t identifier);
    std::vector<std::string> pathsForThreatIDs(const std::vector<std::uint64_t>& identifiers);
    std::vector<std::string> allThreatComponentPaths();
    // In the store's order.
    std::vector<std::uint64_t> allThreatIDs();
    // The event with QDMThreatId set to the id the list gives it.
    pl::Dictionary threatDictionaryFromEventNotification(const pl::Dictionary& event);

  private:
    // Notices held back until the change they describe is committed.
    struct Announcements {
        std::vector<std::pair<std::vector<std::uint64_t>, ThreatRemovalReason>> removals;
        std::optional<pl::Dictionary> resolved;
        std::vector<std::uint64_t> listed;
    };

    std::uint64_t identifierForListing(const std::string& identityKey, std::uint64_t hash) const;
    std::uint64_t identifierForThreat(const pl::Dictionary& threat) const;
    std::optional<std::uint64_t>
    previousIdentifierOfMovedThreat(const pl::Dictionary& threat) const;
    bool removeThreatsInTransaction(const std::vector<std::uint64_t>& identifiers,
                                    RemovalRequester requester, FullRootScan fullRootScan,
                                    Announcements& announcements);
    bool removalRuleAllows(std::uint64_t identifier, RemovalRequester requester,
                           FullRootScan fullRootScan);
    enum class Room { Made, NoneForFinder, Failed };
    Room makeRoomForOneMore(Announcements& announcements, uid_t finder);
    // Whether a report of `finder` may change or resolve the listed threat (a threat that is not
    // listed counts as the finder's).
    bool mayChangeListedThreat(std::uint64_t identifier, uid_t finder);
    bool store(pl::Dictionary threat);
    bool forget(std::uint64_t identifier);
    void rebuildIdentities();
    void announce(const Announcements& announcements);

    std::unique_ptr<KVQQuarantineDataStore> store_;
    WallClock clock_;
    BootTimeSource bootTimeSource_;
    std::optional<std::optional<std::time_t>> bootTime_;
    ThreatListListener* listener_ = nullptr;
    ThreatListRescans* rescans_ = nullptr;
    ThreatListOnAccess* onAccess_ = nullptr;
    // Every id the store holds (also of records that do not decode), and the identity key of
    // each listed threat; kept with every committed change.
    std::set<std::uint64_t> occupiedIdentifiers_;
    std::unordered_map<std::string, std::uint64_t> identifierByKey_;
    std::unordered_map<std::uint64_t, std::string> keyByIdentifier_;
    // The main thread that made the list; every public call is checked against it.
    ThreadAffinity affinity_;
};

} // namespace tavrel::quarantine
