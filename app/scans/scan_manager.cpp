/*
 * Keeps the application's list of scans in memory and holds it in step with the files on disk, the
 * scan server and the scheduler. Scans enter scans_ by loading, by the user's additions or through
 * the server's notifications. Changes to the list or to a scan are announced on the local
 * notification center, mostly by identifier, so listeners look the scan up again. updateScan is
 * the path for an edited scan: it saves first and then tells the scheduler what differs from the
 * stored copy. Privileged steps pass through acquireRight, whose answer arrives in a callback, so
 * they hold the scan weakly. The outside world is reached largely through ScanManagerEnvironment,
 * which standard() fills in.
 */
#include "app/scans/scan_manager.h"

#include "clients/scanserver/scan_server_constants.h"
#include "clients/scanserver/tollmark_protocol.h"
#include "desktop/common/internal_consistency.h"
#include "desktop/common/observed_notifications.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/dialog_service.h"
#include "foundation/distantobject/distant_object.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/log/client.h"
#include "platform/security/polkit_authorization.h"
#include "platform/security/rights_database.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <unistd.h>

namespace tavrel::app {
namespace {

namespace kit = scankit;
namespace sc = scanclient;

// The distant past of the platform's dates: a scan that never ran.
constexpr double kDistantPast = -63113904000.0;

void logError(std::string_view text) {
    log::log(nullptr, log::Level::Error, text);
}

// The protocol's name, once the protocol is registered in the process (the proxy finds it so).
std::string registeredTollmarkProtocolName() {
    scheduler::KVQTollmarkProtocol();
    return scheduler::kKVQTollmarkProtocolName;
}

// Sends schedule changes to the scheduler without blocking and tracks whether answers are overdue.
// outstanding_ counts calls still unanswered, patience_ runs from the first of them, and waiting_
// records that the listener was told of a delay, so that it is told of the end exactly when it was
// told of the beginning.
class TollmarkLink final : public ScanSchedulerLink {
  public:
    TollmarkLink()
        : proxy_(std::string(scheduler::kKVQTollmarkServiceName), registeredTollmarkProtocolName(),
                 std::nullopt) {}

    void scheduleScan(const std::string& name, const std::string& identifier, uid_t owner,
                      const std::vector<std::string>& days,
                      const std::vector<std::string>& times) override {
        // The owner travels as a signed 32-bit number widened to 64 bits, so a uid above
        // 2147483647 arrives negative: 4294967294 is sent as -2.
        send(scheduler::kScheduleScan,
             {name, identifier, static_cast<std::int64_t>(static_cast<std::int32_t>(owner)),
              pl::Array(days.begin(), days.end()), pl::Array(times.begin(), times.end())});
    }
    void unscheduleScan(const std::string& identifier) override {
        send(scheduler::kUnscheduleScan, {identifier});
    }
    void renameScan(const std::string& name, const std::string& identifier) override {
        send(scheduler::kRenameScan, {name, identifier});
    }

  private:
    // The GUI thread never waits for the scheduler (a stopped scan server would hold it for the
    // whole reply time-out): the call goes out and its failure is logged when it comes back.
    void send(const std::string& selector, ipc::Arguments arguments) {
        const auto failed = [](const ns::Exception& failure) {
            logError(localizedFormat("Error occurred updating scan schedule: %@", failure.reason));
        };
        const bool sent = proxy_.forwardAsync(selector, std::move(arguments),
                                              [this, failed](ipc::CallOutcome outcome) {
                                                  if (outcome.exception) {
                                                      failed(*outcome.exception);
                                                  }
                                                  answered();
                                              });
        // A call that did not go out is logged and left uncounted, because the count goes down
        // only in the completion callback. Counting it could leave the link waiting for an answer
        // that never comes.
        if (!sent) {
            if (proxy_.recentException()) {
                failed(*proxy_.recentException());
            }
            return;
        }
        ++outstanding_;
        // The timer is armed by the first unanswered call and not restarted by later ones, so a
        // steady run of edits cannot keep pushing the waiting notice back.
        if (!waiting_ && !patience_.isArmed()) {
            patience_ = RunLoop::current()->addTimer(kSchedulerAnswerPatience, [this] {
                // The count is looked at again when the timer fires: the listener hears of a wait
                // only if a call is still unanswered by then.
                if (outstanding_ > 0 && !waiting_) {
                    waiting_ = true;
                    tellWaiting(true);
                }
            });
        }
    }

    // A call ended, with its answer or its failure (a failure is logged and ends the wait).
    void answered() {
        if (outstanding_ > 0) {
            --outstanding_;
        }
        // The wait ends with the last answer, not the first. With three calls out, two answers
        // bring the count to 1 and change nothing; the third brings it to 0, cancels the timer
        // and, if a wait was announced, announces its end.
        if (outstanding_ > 0) {
            return;
        }
        patience_.cancel();
        if (waiting_) {
            waiting_ = false;
            tellWaiting(false);
        }
    }

    TavrelDistantObject proxy_;
    int outstanding_ = 0;
    bool waiting_ = false;
    Timer patience_;
};

// A missing key and a value that is not text both give an empty string, so callers need no
// separate check for malformed notifications.
std::string textOf(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? std::string() : found->second.stringOr("");
}

// The {"Name", "Identifier"} entries of a system-scans notification.
std::vector<std::pair<std::string, std::string>> scanInfoOf(const pl::Dictionary& userInfo) {
    std::vector<std::pair<std::string, std::string>> entries;
    const auto info = userInfo.find("ScanInfo");
    if (info == userInfo.end() || !info->second.isArray()) {
        return entries;
    }
    for (const pl::Value& entry : *info->second.ifArray()) {
        // Entries that are not dictionaries are skipped. One that lacks a field is kept with an
        // empty string in its place.
        if (const pl::Dictionary* fields = entry.ifDictionary()) {
            entries.emplace_back(textOf(*fields, "Name"),
                                 textOf(*fields, kit::kKVQPreferenceScanIdentifier));
        }
    }
    return entries;
}

// Gives the form in which names are compared. Decomposition splits an accented letter into its
// base and a combining mark, the loop drops the marks, and case folding comes last: "Café" becomes
// "Cafe" plus an accent, then "Cafe", then "cafe".
QString folded(std::string_view text) {
    const QString decomposed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                   .normalized(QString::NormalizationForm_D);
    QString kept;
    kept.reserve(decomposed.size());
    for (const QChar character : decomposed) {
        const auto category = character.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing) {
            kept.append(character);
        }
    }
    return kept.toCaseFolded();
}

} // namespace

// Equality without regard to case or accents, so "Résumé" and "RESUME" are the same name.
// uniqueScanNameWithPrefix relies on this to avoid names that differ only in such details.
bool namesMatch(std::string_view left, std::string_view right) {
    return folded(left) == folded(right);
}

std::unique_ptr<ScanSchedulerLink> makeTollmarkLink() {
    return std::make_unique<TollmarkLink>();
}

ScanManagerEnvironment
ScanManagerEnvironment::standard(RunLoop& loop,
                                 std::shared_ptr<security::AuthorizationBackend> backend) {
    ScanManagerEnvironment environment;
    environment.loadScan = [](const std::string& identifier) {
        return sc::ClientScan::scanWithIdentifier(identifier);
    };
    // Reads the scan as it is stored, as a plain QDMScan and not a ClientScan. updateScan compares
    // the edited scan with it to find out what changed.
    environment.loadStoredScan = [](const std::string& identifier) {
        return kit::QDMScan::scanWithIdentifier(identifier);
    };
    environment.systemScanIdentifiers = [] { return kit::QDMScan::systemScanIdentifiers(); };
    environment.userScanIdentifiers = [] { return kit::QDMScan::userScanIdentifiers(); };
    environment.retryLater = [](std::chrono::milliseconds pause, std::function<void()> retry) {
        // The application object is the timer's context, so a retry still pending when the
        // application object is destroyed is dropped.
        QTimer::singleShot(pause, QCoreApplication::instance(), std::move(retry));
    };
    environment.makeScheduler = [] { return makeTollmarkLink(); };
    // The kind of backend must be found out here, since the pointer is moved into the asker below
    // and is null afterwards.
    const bool polkit = dynamic_cast<security::PolkitAuthorization*>(backend.get()) != nullptr;
    environment.rightDefined = [polkit](std::string_view right) {
        // The polkit policy declares an action per right; the rule table needs a definition.
        return polkit || security::getRight(right) == security::RightsStatus::Success;
    };
    // The asker is shared because std::function must be copyable. The askRight callback owns it,
    // so it lives as long as a copy of that callback does.
    auto asker = std::make_shared<AuthorizationAsker>(loop, std::move(backend));
    environment.askRight = [asker](std::string right, std::function<void(bool)> answer) {
        asker->ask(std::move(right), {::getpid(), ::getuid(), ::getgid()},
                   security::Interaction::Allowed,
                   [answer = std::move(answer)](security::AuthorizationStatus status) {
                       // Any status other than Success, be it a refusal or an error, reaches the
                       // caller as false.
                       answer(status == security::AuthorizationStatus::Success);
                   });
    };
    environment.canRunAsRoot = [](const sc::ClientScan& scan) { return scan.canRunAsRoot(); };
    environment.reportSaveFailure = [](const std::string& name, const std::string& reason) {
        AlertSpec alert;
        alert.title =
            QString::fromStdString(localizedFormat("The scan '%@' could not be saved.", name));
        alert.informativeText = QString::fromStdString(reason);
        alert.critical = true;
        // The alert has no parent window and its answer is ignored. It informs the user, and the
        // failed save is not tried again from here.
        DialogService::shared().beginSheet(nullptr, alert, [](AlertAnswer) {});
    };
    environment.uid = ::getuid();
    environment.center = &notify::DistributedNotificationCenter::defaultCenter();
    return environment;
}

// Starts listening but loads nothing: the list stays empty until loadAll or a notification fills
// it. sharedManager therefore calls loadAll before it hands the manager out.
KVQScanManager::KVQScanManager(ScanManagerEnvironment environment)
    : environment_(std::move(environment)) {
    observeServer();
}

KVQScanManager::~KVQScanManager() {
    // The observers go first because their handlers hold a plain pointer to this manager. The
    // scans are shared and may outlive it, so their connections are then left without a delegate.
    observers_.clear();
    for (const auto& scan : scans_) {
        if (auto connection = scan->connection()) {
            connection->setDelegate(nullptr);
        }
    }
}

namespace {
// sharedManager's instance once made, on the GUI thread, the only one that uses it; it lives
// until the process ends.
KVQScanManager* gSharedManager = nullptr;
} // namespace

KVQScanManager& KVQScanManager::sharedManager() {
    if (gSharedManager == nullptr) {
        RunLoop* loop = RunLoop::current();
        if (loop == nullptr) {
            // A release build returns from the report: there is no model to give without a loop.
            raiseInternalInconsistency("The scan model needs the GUI thread's run loop");
            throw std::logic_error("The scan model needs the GUI thread's run loop");
        }
        auto* manager = new KVQScanManager(
            ScanManagerEnvironment::standard(*loop, security::chooseAuthorizationBackend()));
        manager->loadAll();
        gSharedManager = manager;
    }
    return *gSharedManager;
}

// Gives unsent messages a last chance to leave. It returns at once when no shared manager was
// made, so calling it never creates one.
void KVQScanManager::finishSending(std::chrono::milliseconds wait) {
    if (gSharedManager == nullptr) {
        return;
    }
    gSharedManager->affinity_.check();
    // The wait is one budget for the whole list, not one per scan. With 2000 ms, if the first
    // connection takes 1500 ms the second gets at most 500 ms, and once nothing is left the
    // remaining connections are passed over.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (const ScanPtr& scan : gSharedManager->scans_) {
        const auto connection = scan ? scan->connection() : nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (connection && left.count() > 0) {
            connection->flushOutput(left);
        }
    }
}

// User scans come first, then the default scan, then system scans. A scan that loads only on a
// retry is appended later, so code must not rely on positions in scans_ for grouping.
void KVQScanManager::loadAll() {
    affinity_.check();
    reloadUserScans();
    reloadSystemScans();
    setupAuthorization();
}

void KVQScanManager::observeServer() {
    // Without a notification center the manager still works, but it does not hear of changes made
    // by the server or the scheduler.
    if (environment_.center == nullptr) {
        return;
    }
    const auto observe = [this](std::string_view name,
                                std::function<void(const pl::Dictionary&)> handler) {
        std::string error;
        auto registration = observeNotification(
            *environment_.center, name,
            [handler = std::move(handler)](const notify::DistributedNotification& notification) {
                handler(notification.userInfo);
            },
            environment_.uid, &error);
        // A failed registration is logged and the remaining notifications are still observed, so
        // one failure does not cut the manager off from the others.
        if (!registration) {
            logError("Cannot observe " + std::string(name) + ": " + error);
            return;
        }
        observers_.push_back(std::move(registration));
    };
    observe(scheduler::kKVQScanScheduledNotification,
            [this](const pl::Dictionary& info) { scanScheduled(info, true); });
    observe(scheduler::kKVQScanUnscheduledNotification,
            [this](const pl::Dictionary& info) { scanScheduled(info, false); });
    observe(kit::kKVQSystemScansAddedNotification,
            [this](const pl::Dictionary& info) { systemScansAdded(info); });
    observe(sc::kKVQSystemScansRemovedNotification,
            [this](const pl::Dictionary& info) { systemScansRemoved(info); });
    observe(kKVQSystemScansModifiedNotification,
            [this](const pl::Dictionary& info) { systemScansModified(info); });
    observe(sc::kKVQScanServerStartingNotification,
            [this](const pl::Dictionary&) { scanServerStarting(); });
}

void KVQScanManager::post(std::string_view name, pl::Dictionary userInfo) {
    notify::LocalNotificationCenter::defaultCenter().post(std::string(name), this,
                                                          std::move(userInfo));
}

// Despite the key's name the notification carries the scan's identifier, not the object. A
// listener gets the scan through scanForIdentifier, so the scan must be in scans_ before this is
// posted.
void KVQScanManager::postAdded(const ScanPtr& scan) {
    post(kKVQScanAddedNotification, {{std::string(kScanObjectKey), scan->identifier()}});
}

// Takes the identifier and not the scan, because by the time this is posted the scan has left the
// list and may no longer exist.
void KVQScanManager::postRemoved(const std::string& identifier) {
    post(kKVQScanRemovedNotification, {{std::string(kScanIdentifierKey), identifier}});
}

// Null until reloadUserScans has added the default scan.
ScanPtr KVQScanManager::defaultScan() const {
    affinity_.check();
    const std::string identifier = kit::QDMScan::defaultScanIdentifier();
    for (const auto& scan : scans_) {
        if (scan->identifier() == identifier) {
            return scan;
        }
    }
    return nullptr;
}

ScanPtr KVQScanManager::scanForName(std::string_view name) const {
    affinity_.check();
    return scanForKey("name", name);
}

ScanPtr KVQScanManager::scanForIdentifier(std::string_view identifier) const {
    affinity_.check();
    return scanForKey("identifier", identifier);
}

// Matches loosely through namesMatch, for identifiers as well as names, and the first match in
// list order wins. A key other than "name" or "identifier" finds nothing.
// indexOfScanWithIdentifier is the exact counterpart and is what the changing methods use.
ScanPtr KVQScanManager::scanForKey(std::string_view key, std::string_view value) const {
    affinity_.check();
    const bool byName = key == "name";
    if (!byName && key != "identifier") {
        return nullptr;
    }
    for (const auto& scan : scans_) {
        if (namesMatch(byName ? scan->name() : scan->identifier(), value)) {
            return scan;
        }
    }
    return nullptr;
}

std::vector<std::string> KVQScanManager::scanNames() const {
    affinity_.check();
    std::vector<QString> names;
    for (const auto& scan : scans_) {
        names.push_back(QString::fromStdString(scan->name()));
    }
    // Case is folded for the comparison only, and the names come back as the user wrote them.
    // Names that differ only in case count as equal here, so their order among themselves is not
    // fixed.
    std::sort(names.begin(), names.end(), [](const QString& left, const QString& right) {
        return QString::localeAwareCompare(left.toCaseFolded(), right.toCaseFolded()) < 0;
    });
    std::vector<std::string> sorted;
    for (const auto& name : names) {
        sorted.push_back(name.toStdString());
    }
    return sorted;
}

// Compares identifiers byte by byte. The index holds only until scans_ next changes, so callers
// use it at once.
std::optional<std::size_t>
KVQScanManager::indexOfScanWithIdentifier(std::string_view identifier) const {
    for (std::size_t index = 0; index < scans_.size(); ++index) {
        if (scans_[index]->identifier() == identifier) {
            return index;
        }
    }
    return std::nullopt;
}

void KVQScanManager::addScan(ScanPtr scan) {
    affinity_.check();
    insertObjectInScansAtIndex(std::move(scan), scans_.size());
}

ScanPtr KVQScanManager::addScanWithUniqueName() {
    affinity_.check();
    auto scan = sc::ClientScan::create();
    // Group, owner and name must be set before addScan, which saves the scan according to its
    // group. The name is also chosen while the scan is still outside the list, or it would be
    // compared with itself.
    scan->setGroup(kit::QDMScanGroupUser);
    scan->setOwnerUID(environment_.uid);
    scan->setName(uniqueScanNameWithPrefix(localizedString("untitled")));
    addScan(scan);
    return scan;
}

// Tries the prefix alone, then the prefix with 1, 2 and so on. If the list holds "untitled" and
// "Untitled 1", the result is "untitled 2", since the comparison ignores case. The list is finite,
// so a free number is found.
std::string KVQScanManager::uniqueScanNameWithPrefix(const std::string& prefix) const {
    affinity_.check();
    if (!scanForName(prefix)) {
        return prefix;
    }
    for (long number = 1;; ++number) {
        std::string candidate = localizedFormat("%@ %ld", prefix, number);
        if (!scanForName(candidate)) {
            return candidate;
        }
    }
}

// Copies the scan by encoding it and decoding the result into a new object, then replaces what
// must not be shared: name, identifier, schedule state and results. An unknown identifier is
// ignored. A copy of "Nightly" becomes "Nightly 1", and a copy of that becomes "Nightly 1 1",
// because the whole name serves as the prefix.
void KVQScanManager::duplicateScanWithIdentifier(const std::string& identifier) {
    affinity_.check();
    const auto index = indexOfScanWithIdentifier(identifier);
    if (!index) {
        return;
    }
    // This refers to an element of scans_, so it must not be used after addScan, whose insertion
    // can reallocate the vector.
    const ScanPtr& source = scans_[*index];
    pl::Dictionary coder;
    source->encodeWithCoder(coder);
    auto copy = sc::ClientScan::create();
    copy->initWithCoder(coder);
    copy->setName(uniqueScanNameWithPrefix(source->name()));
    copy->setIdentifier(kit::QDMScan::uniqueIdentifier());
    kit::QDMScanSchedule schedule = copy->schedule();
    // The days and times are kept but switched off. Nothing here tells the scheduler about the
    // copy, so an enabled flag would promise runs that the scheduler does not know of.
    schedule.enabled = false;
    copy->setSchedule(std::move(schedule));
    // The copy has not run, so the source's last run and its counters must not show on it.
    copy->setValueForKey(kit::QDMScanLastScannedKey, pl::Date{kDistantPast});
    for (const auto counter :
         {kit::QDMScanFilesScannedKey, kit::QDMScanFilesRemainingKey, kit::QDMScanLargeFileKey,
          kit::QDMScanErrorsKey, kit::QDMScanThreatsKey}) {
        copy->setValueForKey(counter, std::uint64_t{0});
    }
    addScan(copy);
}

void KVQScanManager::removeScanWithIdentifier(const std::string& identifier) {
    affinity_.check();
    if (const auto index = indexOfScanWithIdentifier(identifier)) {
        removeObjectFromScansAtIndex(*index);
    }
}

void KVQScanManager::insertObjectInScansAtIndex(ScanPtr scan, std::size_t index) {
    affinity_.check();
    // An index past the end (also of an empty list) appends.
    scans_.insert(scans_.begin() + static_cast<std::ptrdiff_t>(std::min(index, scans_.size())),
                  scan);
    // Scans of the user and default groups are written to disk at once, others are not. A failed
    // save is reported, yet the scan stays in the list and is still connected and announced.
    const std::uint32_t group = scan->group();
    if (group == kit::QDMScanGroupUser || group == kit::QDMScanGroupDefault) {
        saveScanOrReport(scan);
    }
    // Connecting comes before the announcement, so that listeners do not meet a scan whose
    // connection has not been asked for.
    scan->connect();
    postAdded(scan);
}

// Runs a call on the scheduler link, which is made on first use. If making it throws, scheduler_
// stays empty and the next change tries again. An ns::Exception is logged and not passed on, so a
// scheduler failure does not undo or interrupt the caller's change. Without a maker the call is
// dropped.
void KVQScanManager::updateScheduler(const std::function<void(ScanSchedulerLink&)>& call) {
    try {
        if (!scheduler_ && environment_.makeScheduler) {
            scheduler_ = environment_.makeScheduler();
            scheduler_->setWaitingListener([this](bool waiting) {
                schedulerWaiting_ = waiting;
                post(kKVQSchedulerWaitingNotification,
                     {{std::string(kSchedulerWaitingKey), pl::Value(waiting)}});
            });
        }
        if (scheduler_) {
            call(*scheduler_);
        }
    } catch (const ns::Exception& failure) {
        logError(localizedFormat("Error occurred updating scan schedule: %@", failure.reason));
    }
}

// Asks the server to delete a system scan; the list is not touched here. The scan must have a
// connection. The return after the report is needed because a release build comes back from it.
void KVQScanManager::sendDelete(const ScanPtr& scan) {
    auto connection = scan->connection();
    if (!connection) {
        raiseInternalInconsistency("Scan should be connected to the server already");
        return;
    }
    pl::Dictionary message{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageDelete},
                           {pl::key(sc::kScanIdentifierKey), scan->identifier()},
                           {pl::key(sc::kScanNameKey), scan->name()}};
    // The form lets the server check the delete right for this process; the right was granted
    // before this call (deleteScanWithIdentifier), so its form is worth sending.
    if (auto form = kit::externalFormOfProcess(::getpid())) {
        message[pl::key(sc::kAuthorizationFormKey)] = std::move(*form);
    }
    connection->sendMessage(message);
}

// Removes the scan or starts its removal, depending on its group. done(false) answers a bad index
// and the default scan. For a system scan done comes after the authorization, and true means that
// the right was granted and the scan still existed, not that it has left the list. For other scans
// true means that it is gone from the list.
void KVQScanManager::removeObjectFromScansAtIndex(std::size_t index,
                                                  std::function<void(bool)> done) {
    affinity_.check();
    if (index >= scans_.size()) {
        if (done) {
            done(false);
        }
        return;
    }
    try {
        // A copy of the pointer, not a reference: the scan is still needed after its element is
        // erased, to remove its file and to announce its identifier.
        const ScanPtr scan = scans_[index];
        if (scan->identifier() == kit::QDMScan::defaultScanIdentifier()) {
            // The scan window always shows the default scan, and nothing would make it again
            // until the next start: it stays.
            if (done) {
                done(false);
            }
            return;
        }
        if (scan->group() == kit::QDMScanGroupSystem) {
            // Every caller (window, script) goes through the delete right; the scan leaves the
            // list when the server announces the removal.
            std::weak_ptr<sc::ClientScan> weak = scan;
            acquireRight(std::string(sc::kKVQAuthorizationDeleteSystemScan),
                         [this, weak, done = std::move(done)](bool granted) {
                             auto scan = weak.lock();
                             if (scan && granted) {
                                 sendDelete(scan);
                             }
                             if (done) {
                                 done(scan && granted);
                             }
                         });
            return;
        }
        // The scheduler is told before the scan disappears, so that it does not keep runs for a
        // scan that no longer exists. A scan without an enabled schedule needs no call.
        if (scan->schedule().isEnabled()) {
            updateScheduler(
                [&](ScanSchedulerLink& link) { link.unscheduleScan(scan->identifier()); });
        }
        scans_.erase(scans_.begin() + static_cast<std::ptrdiff_t>(index));
        scan->removeScanFromDisk();
        postRemoved(scan->identifier());
        if (done) {
            done(true);
        }
    } catch (const ns::Exception&) {
    }
}

void KVQScanManager::replaceInScansAtIndex(ScanPtr scan, std::size_t index) {
    affinity_.check();
    if (scan->group() == kit::QDMScanGroupSystem || index >= scans_.size()) {
        return;
    }
    // The old identifier is copied before the slot is overwritten, which may destroy the old scan.
    // Listeners hear a removal and then an addition, even when both identifiers are equal.
    const std::string old = scans_[index]->identifier();
    scans_[index] = scan;
    postRemoved(old);
    postAdded(scan);
}

// Saves an edited scan and passes on to the scheduler what changed. The stored copy is read before
// saving, as the save replaces it and the differences would be lost. A changed schedule is sent
// whole, along with the name, so a rename is sent separately only when the schedule is unchanged.
// Scans outside the user and default groups are left alone.
void KVQScanManager::updateScan(const ScanPtr& scan) {
    affinity_.check();
    // The scan must be the very object in the list, not just one with the same identifier. An
    // object kept from before a reload is refused, so it cannot overwrite the newer one.
    if (!scan || !indexOfScanWithIdentifier(scan->identifier()) ||
        scans_[*indexOfScanWithIdentifier(scan->identifier())] != scan) {
        logError(localizedFormat("The scan '%@' with identifier '%@' could not be updated",
                                 scan ? scan->name() : std::string(),
                                 scan ? scan->identifier() : std::string()));
        return;
    }
    if (scan->group() != kit::QDMScanGroupUser && scan->group() != kit::QDMScanGroupDefault) {
        return;
    }
    std::shared_ptr<kit::QDMScan> stored;
    try {
        stored = environment_.loadStoredScan(scan->identifier());
    } catch (const ns::Exception&) {
        // A stored copy that cannot be read is treated like a scan that was never saved.
        stored = nullptr;
    }
    const bool renamed = stored && stored->name() != scan->name();
    kit::QDMScanSchedule schedule = scan->schedule();
    // Duplicates are removed before the save and the comparison, so that disk, memory and
    // scheduler get the same times: 09:00 entered twice is saved and sent once.
    schedule.removeDuplicateTimes();
    scan->setSchedule(schedule);
    if (!saveScanOrReport(scan)) {
        // The scheduler stays in step with what is on disk: the stored copy's runs, or none.
        if (!stored) {
            updateScheduler(
                [&](ScanSchedulerLink& link) { link.unscheduleScan(scan->identifier()); });
        }
        // The scan in memory differs from what listeners last saw even though the save failed, so
        // they are told all the same.
        post(kKVQScanUpdatedNotification, {{std::string(kScanObjectKey), scan->identifier()}});
        return;
    }
    // With a stored copy, a flipped enabled state or different times count as a change. Without
    // one there is nothing to compare, and the scheduler is called only if the scan has a
    // schedule.
    const bool scheduleChanged = stored ? (stored->schedule().isEnabled() != schedule.isEnabled() ||
                                           !stored->schedule().isEqualToSchedule(schedule))
                                        : schedule.hasSchedule();
    if (scheduleChanged) {
        updateScheduler([&](ScanSchedulerLink& link) {
            if (schedule.hasSchedule()) {
                std::vector<std::string> times;
                for (const kit::GJXTime& time : schedule.timesAsArray()) {
                    times.push_back(time.description());
                }
                link.scheduleScan(scan->name(), scan->identifier(), scan->ownerUID(), schedule.days,
                                  times);
            } else {
                link.unscheduleScan(scan->identifier());
            }
        });
    } else if (renamed) {
        updateScheduler(
            [&](ScanSchedulerLink& link) { link.renameScan(scan->name(), scan->identifier()); });
    }
    post(kKVQScanUpdatedNotification, {{std::string(kScanObjectKey), scan->identifier()}});
}

// Writes the user's scans only: the default scan is passed over and the scheduler is not told.
// Each failure is reported by itself and the loop goes on.
void KVQScanManager::saveAllUserScans() {
    affinity_.check();
    for (const auto& scan : scans_) {
        if (scan->group() == kit::QDMScanGroupUser) {
            saveScanOrReport(scan);
        }
    }
}

// Puts a failure in the log and, if a reporter is set, before the user. The result lets updateScan
// stop before it tells the scheduler of a schedule that is not on disk.
bool KVQScanManager::saveScanOrReport(const ScanPtr& scan) {
    std::string error;
    if (scan->saveScan(&error)) {
        return true;
    }
    logError("Cannot save scan " + scan->identifier() + ": " + error);
    if (environment_.reportSaveFailure) {
        environment_.reportSaveFailure(scan->name(), error);
    }
    return false;
}

// Drops the group's scans and loads them anew as new objects, so pointers held from before no
// longer belong to the list. A group other than system or user is only emptied.
void KVQScanManager::reloadScanForGroup(std::uint32_t group) {
    affinity_.check();
    std::vector<std::string> removed;
    std::erase_if(scans_, [&](const ScanPtr& scan) {
        if (scan->group() != group) {
            return false;
        }
        removed.push_back(scan->identifier());
        return true;
    });
    // Announced after the erasing is finished, since a listener may call back into the manager and
    // must not find scans_ half rearranged.
    for (const auto& identifier : removed) {
        postRemoved(identifier);
    }
    if (group == kit::QDMScanGroupSystem) {
        loadScansWithIdentifiers(environment_.systemScanIdentifiers());
    } else if (group == kit::QDMScanGroupUser) {
        loadScansWithIdentifiers(environment_.userScanIdentifiers());
    }
}

// Reloads the user's scans and then builds the default scan anew. It is added here by itself
// because it does not belong to the user group, and addLoadedScan turns away a scan with its name
// from outside that group.
void KVQScanManager::reloadUserScans() {
    affinity_.check();
    reloadScanForGroup(kit::QDMScanGroupUser);
    if (const auto index = indexOfScanWithIdentifier(kit::QDMScan::defaultScanIdentifier())) {
        // Copied before the erase, which may destroy the scan that holds the string.
        const std::string identifier = scans_[*index]->identifier();
        scans_.erase(scans_.begin() + static_cast<std::ptrdiff_t>(*index));
        postRemoved(identifier);
    }
    // Appended directly: the default scan is not saved here.
    auto scan = sc::ClientScan::create();
    pl::Dictionary coder;
    kit::QDMScan::defaultScan()->encodeWithCoder(coder);
    scan->initWithCoder(coder);
    scans_.push_back(scan);
    scan->connect();
    postAdded(scan);
}

void KVQScanManager::reloadSystemScans() {
    affinity_.check();
    reloadScanForGroup(kit::QDMScanGroupSystem);
}

void KVQScanManager::loadScansWithIdentifiers(const std::vector<std::string>& identifiers) {
    affinity_.check();
    for (const auto& identifier : identifiers) {
        loadScanWithIdentifier(identifier, 1);
    }
}

// Loads one scan, trying again after a pause when loading throws. Attempts count from 1: with a
// limit of 3, the first two failures schedule a retry and the third is logged as given up. A load
// that returns null without throwing is given up at once.
void KVQScanManager::loadScanWithIdentifier(const std::string& identifier, int attempt) {
    ScanPtr scan;
    try {
        scan = environment_.loadScan(identifier);
    } catch (const ns::Exception&) {
        if (attempt < kLoadAttempts && environment_.retryLater) {
            // The manager may be gone when the pause ends. The weak reference to alive_ shows this
            // before the plain pointer is used.
            environment_.retryLater(kLoadRetryPause,
                                    [this, alive = std::weak_ptr(alive_), identifier, attempt] {
                                        if (!alive.expired()) {
                                            loadScanWithIdentifier(identifier, attempt + 1);
                                        }
                                    });
            return;
        }
    }
    if (!scan) {
        logError(localizedFormat("Gave up waiting for scan with identifier: %@", identifier));
        return;
    }
    addLoadedScan(scan);
}

void KVQScanManager::addLoadedScan(const ScanPtr& scan) {
    // The default scan comes from reloadUserScans, so another one under its name is not wanted
    // here. A scan of the user's own that bears that name is kept.
    if (scan->name() == kit::QDMScan::defaultScanName() && scan->group() != kit::QDMScanGroupUser) {
        return;
    }
    // A retry may come after a reload or a notification brought the scan in.
    if (indexOfScanWithIdentifier(scan->identifier())) {
        return;
    }
    // Loaded scans are not written back: a file of a newer or partly read format stays as it is
    // until the user changes the scan.
    scans_.push_back(scan);
    scan->connect();
    postAdded(scan);
}

// The answer may come long after this returns, so callbacks must not assume that a scan still
// exists. If no asker is set, the inconsistency is reported and the answer is not called.
void KVQScanManager::acquireRight(const std::string& right, std::function<void(bool)> answer) {
    affinity_.check();
    if (!environment_.askRight) {
        raiseInternalInconsistency("Authorization not initialized yet");
        return;
    }
    environment_.askRight(right, std::move(answer));
}

// Checks that the rights to stop and to delete system scans are defined; it asks the user for
// nothing. The first undefined right, or the lack of a checker, gives kAuthorizationDenied, and 0
// means that both exist.
int KVQScanManager::setupAuthorization() const {
    affinity_.check();
    for (const std::string_view right :
         {sc::kKVQAuthorizationStopSystemScan, sc::kKVQAuthorizationDeleteSystemScan}) {
        if (!environment_.rightDefined || !environment_.rightDefined(right)) {
            return kAuthorizationDenied;
        }
    }
    return 0;
}

// A manager running as uid 0 can do so for any scan. Otherwise the environment decides, and
// without its callback the answer is no. The scan must not be null.
bool KVQScanManager::canRunAsRoot(const ScanPtr& scan) const {
    affinity_.check();
    return environment_.uid == 0 || (environment_.canRunAsRoot && environment_.canRunAsRoot(*scan));
}

// Chooses one of three ways to start. With uid 0 the scan starts as root directly. With uid 1000
// and a scan that cannot run as root, it starts with the user's own privileges and no question.
// With uid 1000 and a scan that can, the user is asked for a right first, and a refusal means that
// it does not start at all.
void KVQScanManager::startScan(const ScanPtr& scan) {
    affinity_.check();
    if (!scan || scan->isRunning()) {
        return;
    }
    if (environment_.uid == 0 || !canRunAsRoot(scan)) {
        scan->startAsRoot(environment_.uid == 0);
        return;
    }
    const std::string right =
        std::string(scan->isDestructive() ? sc::kScanningDestructiveAuthorizationRight
                                          : sc::kScanningPassiveAuthorizationRight);
    std::weak_ptr<sc::ClientScan> weak = scan;
    acquireRight(right, [weak](bool granted) {
        auto scan = weak.lock();
        if (!granted || !scan) {
            return;
        }
        // The granted right is proved to the server by this process's external form. Without a
        // form the scan is not started.
        if (auto form = kit::externalFormOfProcess(::getpid())) {
            scan->startWithAuthorizationForm(std::move(*form));
        }
    });
}

// Starts without asking for a right and without root, even for a scan that startScan would ask
// about.
void KVQScanManager::startScanWithCurrentPrivileges(const ScanPtr& scan) {
    affinity_.check();
    if (scan) {
        scan->startAsRoot(false);
    }
}

// Cancels a user's scan at once but asks for a right before stopping a system scan. done(false)
// means that there was nothing to stop, the right was refused, the scan vanished or no form could
// be made. done(true) means that the cancel was issued, not that the scan has ended.
void KVQScanManager::stopScan(const ScanPtr& scan, std::function<void(bool)> done) {
    affinity_.check();
    if (!scan || !scan->isRunning()) {
        if (done) {
            done(false);
        }
        return;
    }
    if (scan->group() != kit::QDMScanGroupSystem) {
        scan->cancel();
        if (done) {
            done(true);
        }
        return;
    }
    std::weak_ptr<sc::ClientScan> weak = scan;
    acquireRight(std::string(sc::kKVQAuthorizationStopSystemScan),
                 [weak, done = std::move(done)](bool granted) {
                     auto scan = weak.lock();
                     std::optional<pl::Data> form;
                     if (granted && scan) {
                         form = kit::externalFormOfProcess(::getpid());
                     }
                     // A form exists only if the right was granted and the scan is still alive, so
                     // the pointer needs no second check here.
                     if (form) {
                         scan->cancelWithAuthorizationForm(std::move(*form));
                     }
                     if (done) {
                         done(form.has_value());
                     }
                 });
}

// Ends in removeObjectFromScansAtIndex, so its rules hold: the default scan stays, and a system
// scan needs the delete right first.
void KVQScanManager::deleteScanWithIdentifier(const std::string& identifier) {
    affinity_.check();
    removeScanWithIdentifier(identifier);
}

// Takes over a schedule being switched on or off elsewhere and saves it through updateScan.
void KVQScanManager::scanScheduled(const pl::Dictionary& userInfo, bool scheduled) {
    affinity_.check();
    const ScanPtr scan = [&]() -> ScanPtr {
        const std::string identifier = textOf(userInfo, scheduler::kKVQPreferenceScanIdentifier);
        const auto index = indexOfScanWithIdentifier(identifier);
        return index ? scans_[*index] : nullptr;
    }();
    // Scans of other owners are ignored. The last test also stops an echo: updateScan may call the
    // scheduler again, and a notification that comes back with the state already set ends here.
    if (!scan || scan->ownerUID() != environment_.uid ||
        scan->schedule().isEnabled() == scheduled) {
        return;
    }
    kit::QDMScanSchedule schedule = scan->schedule();
    schedule.enabled = scheduled;
    scan->setSchedule(std::move(schedule));
    updateScan(scan);
}

// Loads the announced scans, one attempt each without a retry. A scan that cannot be loaded is
// logged and skipped, and the rest still go in. Listeners get one notification for the whole
// batch, not one per scan.
void KVQScanManager::systemScansAdded(const pl::Dictionary& userInfo, bool repost) {
    affinity_.check();
    for (const auto& [name, identifier] : scanInfoOf(userInfo)) {
        if (const auto index = indexOfScanWithIdentifier(identifier)) {
            logError(localizedFormat("Removing duplicate scan '%@' [%@]", name, identifier));
            // The old object is erased before the new one is loaded, so the identifier stays
            // unique in the list. If the load then fails, the scan is gone from it.
            scans_.erase(scans_.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        ScanPtr scan;
        try {
            scan = environment_.loadScan(identifier);
        } catch (const ns::Exception&) {
            scan = nullptr;
        }
        if (!scan) {
            logError(localizedFormat("Unable to locate scan '%@' [%@]", name, identifier));
            continue;
        }
        scans_.push_back(scan);
        scan->connect();
    }
    if (repost) {
        // Passed on under the same name but on the local center. This manager observes the
        // environment's center, and the list is already up to date when local listeners hear of
        // it.
        post(kit::kKVQSystemScansAddedNotification, userInfo);
    }
}

// Takes out scans that the server has already removed, so nothing is deleted from disk and no
// right is asked for.
void KVQScanManager::systemScansRemoved(const pl::Dictionary& userInfo, bool repost) {
    affinity_.check();
    for (const auto& entry : scanInfoOf(userInfo)) {
        const std::string& identifier = entry.second;
        std::erase_if(scans_, [&](const ScanPtr& scan) {
            if (scan->identifier() != identifier) {
                return false;
            }
            if (auto connection = scan->connection()) {
                // Other code may still hold the scan, so its connection is detached from its
                // delegate as the scan leaves the list.
                connection->setDelegate(nullptr);
            }
            return true;
        });
    }
    if (repost) {
        post(sc::kKVQSystemScansRemovedNotification, userInfo);
    }
}

void KVQScanManager::systemScansModified(const pl::Dictionary& userInfo) {
    affinity_.check();
    // A modified scan is dropped and loaded again, which brings in its new contents. The removal
    // comes first; otherwise systemScansAdded would find each scan still listed and log it as a
    // duplicate.
    systemScansRemoved(userInfo);
    systemScansAdded(userInfo);
}

// A starting server knows nothing of connections made to the one before it, so each scan gives up
// its connection and connects again. The scans themselves stay in the list.
void KVQScanManager::scanServerStarting() {
    affinity_.check();
    for (const auto& scan : scans_) {
        if (auto connection = scan->connection()) {
            // The delegate is cleared before closing, so that this deliberate close is not
            // reported to it as a lost connection.
            connection->setDelegate(nullptr);
            connection->close();
        }
        scan->setConnection(nullptr);
        scan->connect();
    }
}

} // namespace tavrel::app
