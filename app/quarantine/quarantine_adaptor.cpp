/*
 * Carries quarantine requests to the scan server and turns its messages into rows. A request goes
 * through the adaptor's send, which adds the form, to the connection object, which opens the
 * socket on demand and checks who serves it. Messages come back the same way: list messages wait
 * in receivedMessageList_ until a timer runs performThreatListUpdate, while a clean-up answer goes
 * straight to handleCleanupFinished. The rows live in threats_, and rowIndexByID_ has to follow
 * each insertion and removal there. A batch remembers the selection before it touches the rows and
 * gives it back after the observer has heard of the change.
 */
#include "app/quarantine/quarantine_adaptor.h"

#include "clients/scanserver/scan_server_constants.h"
#include "desktop/common/text_lookup.h"
#include "foundation/logger/logger.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"
#include "platform/paths/paths.h"

#include <algorithm>
#include <unistd.h>

namespace tavrel::app {

namespace sc = scanclient;
namespace kit = scankit;

namespace {

std::string textOf(const pl::Dictionary& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

// A missing or mistyped list is an empty one.
const pl::Array& arrayOf(const pl::Dictionary& message, std::string_view key) {
    // Static because a reference is returned: a local empty array would be gone before the
    // caller's loop reads it.
    static const pl::Array empty;
    const auto found = message.find(key);
    const pl::Array* array = found == message.end() ? nullptr : found->second.ifArray();
    return array != nullptr ? *array : empty;
}

std::vector<std::uint64_t> identifiersOf(const pl::Dictionary& message) {
    std::vector<std::uint64_t> identifiers;
    for (const pl::Value& value : arrayOf(message, sc::kThreatIdListKey)) {
        // An entry that is not an unsigned number is skipped and the rest of the list still
        // counts.
        if (const auto identifier = value.ifUnsigned()) {
            identifiers.push_back(*identifier);
        }
    }
    return identifiers;
}

pl::Array identifierArray(const std::vector<std::uint64_t>& identifiers) {
    return pl::Array(identifiers.begin(), identifiers.end());
}

// A missing key counts as no, so a flag must be present to have an effect.
bool isYes(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found != dictionary.end() && found->second.boolOr(false);
}

} // namespace

// The connection.

QDMQuarantineServerConnection::QDMQuarantineServerConnection(std::string socketPath)
    : socketPath_(std::move(socketPath)) {}

QDMQuarantineServerConnection::~QDMQuarantineServerConnection() {
    // The delegate is taken away before the close, so that ending the connection cannot call back
    // into an object being destroyed.
    if (connection_) {
        connection_->setDelegate(nullptr);
        connection_->close();
    }
}

QDMQuarantineServerConnection& QDMQuarantineServerConnection::defaultServer() {
    static QDMQuarantineServerConnection server{std::string(paths::kQuarantineSocket)};
    return server;
}

bool QDMQuarantineServerConnection::connect() {
    UniqueFd socket = sc::IPCConnection::clientSocketForServer(paths::resolve(socketPath_));
    if (!socket) {
        return false;
    }
    // The connection gets this object as its delegate from the start, which is why the refusal
    // below has to detach it before closing. connection_ is assigned only after the uid check, so
    // no message can go out over a refused connection.
    auto connection = sc::IPCConnection::create(std::move(socket), this);
    if (!connection) {
        return false;
    }
    // The form and the requests go only to the real server.
    if (connection->uid() != 0 && connection->uid() != ::getuid()) {
        tavrellogger_log(log::Level::Error, "The quarantine socket is served by uid " +
                                                std::to_string(connection->uid()) +
                                                ", not by root");
        connection->setDelegate(nullptr);
        connection->close();
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

bool QDMQuarantineServerConnection::sendMessage(const pl::Dictionary& message) {
    affinity_.check();
    if (!connection_ && !connect()) {
        return false;
    }
    // A true result means only that the message was handed to the connection. Whether the server
    // acts on it shows in a later message, or in the clean-up timeout.
    connection_->sendMessage(message);
    return true;
}

void QDMQuarantineServerConnection::connectionTerminated(sc::IPCConnection&) {
    affinity_.check();
    // Forgotten first: a delegate that sends from here gets a new connection.
    std::shared_ptr<sc::IPCConnection> ended = std::move(connection_);
    // The local pointer keeps the connection object alive until this method returns, even when the
    // delegate below opens a new one.
    if (ended) {
        ended->setDelegate(nullptr);
    }
    if (delegate_ != nullptr) {
        delegate_->connectionTerminated();
    }
}

void QDMQuarantineServerConnection::connectionDidReceiveMessage(sc::IPCConnection&,
                                                                const pl::Dictionary& message) {
    affinity_.check();
    if (delegate_ != nullptr) {
        delegate_->connectionDidReceiveMessage(message);
    }
}

// The adaptor.

QDMQuarantineManagerAdaptor::QDMQuarantineManagerAdaptor(RunLoop& loop,
                                                         QDMQuarantineServerConnection& server,
                                                         notify::LocalNotificationCenter& center)
    : loop_(loop), server_(server), center_(center) {
    // The server object holds one delegate, so the adaptor created last receives the messages.
    server_.setDelegate(this);
}

QDMQuarantineManagerAdaptor::~QDMQuarantineManagerAdaptor() {
    // Another adaptor may have registered since; its registration must survive this one's end.
    if (server_.delegate() == this) {
        server_.setDelegate(nullptr);
    }
}

std::vector<QDMQuarantineManagerAdaptor::Row>
QDMQuarantineManagerAdaptor::threatsWithIds(const std::vector<std::uint64_t>& identifiers) const {
    std::vector<Row> rows;
    std::set<std::uint64_t> seen;
    for (const std::uint64_t identifier : identifiers) {
        // Repeated and unknown identifiers are dropped. With rows 3 and 7 in the list, the request
        // {7, 3, 7, 9} gives the rows 7 and 3. The result shares the row objects, so a later
        // update of a row shows in it too.
        if (!seen.insert(identifier).second) {
            continue;
        }
        if (const auto index = findIndexOfThreatWithID(identifier)) {
            rows.push_back(threats_[*index]);
        }
    }
    return rows;
}

std::optional<std::size_t>
QDMQuarantineManagerAdaptor::findIndexOfThreatWithID(std::uint64_t identifier) const {
    // The index holds until the next removal is applied, because removals move the rows behind
    // them. Keep the identifier, not the index, across a batch.
    const auto found = rowIndexByID_.find(identifier);
    return found == rowIndexByID_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
}

bool QDMQuarantineManagerAdaptor::send(pl::Dictionary message) {
    // The form is added to this method's own copy of the message. Without an open lock or without
    // a form the request still goes out, just without that key.
    if (authorization_ != nullptr && authorization_->isAuthorized()) {
        if (auto form = authorization_->externalFormData()) {
            message[pl::key(sc::kAuthorizationFormKey)] = std::move(*form);
        }
    }
    return server_.sendMessage(message);
}

void QDMQuarantineManagerAdaptor::retrieveThreatsList(Completion completion) {
    affinity_.check();
    // The completion is tied to the next applied batch, not to the answer of this request: a
    // removal message can run it as well. The result of the send is not looked at, so with an
    // unreachable server the completion stays stored until some later batch.
    completion_ = std::move(completion);
    retrieveThreatsList();
}

void QDMQuarantineManagerAdaptor::retrieveThreatsList() {
    affinity_.check();
    send({{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestThreats}});
}

void QDMQuarantineManagerAdaptor::cleanUpThreats(const std::vector<std::uint64_t>& identifiers,
                                                 Completion completion) {
    affinity_.check();
    const bool sent = send({{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestCleanup},
                            {pl::key(sc::kThreatIdListKey), identifierArray(identifiers)}});
    cleanupFinished_ = std::move(completion);
    // Here the error is posted and the completion runs before this method returns, so a caller
    // must be ready for its completion during the call.
    if (!sent) {
        cleanUpThreatsFailed();
        cleanUpThreatsDidFinish();
        return;
    }
    cleanupTimeout_ = loop_.addTimer(kCleanupAnswerTimeout, [this] {
        cleanUpThreatsFailed();
        cleanUpThreatsDidFinish();
    });
}

// Only asks the server. The rows stay in threats_ until its removal message arrives and is applied
// with a batch.
void QDMQuarantineManagerAdaptor::removeThreats(const std::vector<Row>& rows) {
    affinity_.check();
    std::vector<std::uint64_t> identifiers;
    for (const Row& row : rows) {
        identifiers.push_back(row->threatID());
    }
    send({{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestRemoval},
          {pl::key(sc::kThreatIdListKey), identifierArray(identifiers)}});
}

void QDMQuarantineManagerAdaptor::requestRescan() {
    affinity_.check();
    send({{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageRequestRescan}});
}

void QDMQuarantineManagerAdaptor::connectionDidReceiveMessage(const pl::Dictionary& message) {
    affinity_.check();
    const std::string type = textOf(message, sc::kScanMessageTypeKey);
    // Both kinds share one queue so that they are applied in the order of arrival. A clean-up
    // answer does not pass through it, so its completion can run while list changes received
    // earlier are still waiting.
    if (type == sc::kScanMessageThreatList || type == sc::kScanMessageThreatRemoved) {
        receivedMessageList_.push_back(message);
        scheduleThreatListUpdate();
    } else if (type == sc::kScanMessageCleanupFinished) {
        handleCleanupFinished(message);
    }
}

void QDMQuarantineManagerAdaptor::connectionTerminated() {
    affinity_.check();
    // The rows stay: the next request connects again and the server reports what changed.
    cleanUpThreatsFailed();
    if (cleanupFinished_) {
        cleanUpThreatsDidFinish();
    }
}

void QDMQuarantineManagerAdaptor::handleCleanupFinished(const pl::Dictionary& message) {
    if (isYes(message, sc::kScanMessageCleanupFailedKey)) {
        cleanUpThreatsFailed();
    } else {
        // One notification covers the whole answer: the loop stops at the first threat that needs
        // a restart and whose automatic cleanup did not fail.
        for (const pl::Value& value : arrayOf(message, sc::kThreatInfoListKey)) {
            const pl::Dictionary* threat = value.ifDictionary();
            if (threat != nullptr && isYes(*threat, kit::QDMThreatIsRebootRequired) &&
                !kit::ThreatFailedAutomaticCleanup(*threat)) {
                center_.post(std::string(kCleanupRebootNotification), this);
                break;
            }
        }
    }
    cleanUpThreatsDidFinish();
}

void QDMQuarantineManagerAdaptor::cleanUpThreatsFailed() {
    // Only posts the error. Stopping the timer and running the completion is left to
    // cleanUpThreatsDidFinish, which the callers run after this.
    center_.post(std::string(kCleanupErrorNotification), this,
                 {{pl::key(kCleanupErrorTitleKey), localizedString("Cleanup cannot be completed")},
                  {pl::key(kCleanupErrorMessageKey),
                   localizedString("An error occurred while cleaning up the selected threats.")}});
}

void QDMQuarantineManagerAdaptor::cleanUpThreatsDidFinish() {
    cleanupTimeout_.remove();
    // The member is emptied before the call, so isCleanupPending() is already false inside the
    // completion and the completion may start another clean-up. An answer that comes after the
    // timeout finds nothing here and runs nothing.
    Completion completion = std::move(cleanupFinished_);
    cleanupFinished_ = nullptr;
    if (completion) {
        completion();
    }
}

void QDMQuarantineManagerAdaptor::scheduleThreatListUpdate() {
    const Clock::TimePoint now = loop_.now();
    // A batch that is due but whose timer has not run yet takes this message along: a new
    // schedule would put it off by a whole spacing.
    if (updateTimer_.isArmed() || (lastUpdateDate_ && *lastUpdateDate_ > now)) {
        return;
    }
    // Example: a first message at 0 ms sets the update for 200 ms. A message at 250 ms would be
    // due at 450 ms, but the spacing moves it to 200 + 1000 = 1200 ms, so the timer gets 950 ms.
    // After a quiet period of over a second only the 200 ms count.
    Clock::TimePoint next = now + kBatchDelay;
    if (lastUpdateDate_) {
        next = std::max(next, *lastUpdateDate_ + kMinimumUpdateSpacing);
    }
    // Holds the planned time, not the time the batch really ran; the check above relies on it
    // lying in the future while an update is pending.
    lastUpdateDate_ = next;
    updateTimer_ = loop_.addTimer(next - now, [this] { performThreatListUpdate(); });
}

void QDMQuarantineManagerAdaptor::performThreatListUpdate() {
    if (receivedMessageList_.empty()) {
        return;
    }
    // The queue is emptied before any callback runs, so a message that arrives during the update
    // waits for the next batch and cannot change the list being walked.
    const std::vector<pl::Dictionary> batch = std::move(receivedMessageList_);
    receivedMessageList_.clear();
    // Must come before threatsWillChange and the row changes, while the table's selection still
    // matches the rows.
    memorizeSelection();
    if (observer_.threatsWillChange) {
        observer_.threatsWillChange();
    }
    for (const pl::Dictionary& message : batch) {
        if (textOf(message, sc::kScanMessageTypeKey) == sc::kScanMessageThreatList) {
            applyThreatList(message);
        } else {
            applyRemoval(message);
        }
    }
    if (observer_.threatsDidChange) {
        observer_.threatsDidChange();
    }
    // Runs after threatsDidChange so that the table already knows the new rows when it is told
    // what to select.
    restoreSelection();
    if (hasThreatsHandler_) {
        hasThreatsHandler_(!threats_.empty());
    }
    if (completion_) {
        // Moved out first, so the completion may ask for the list again and store a new completion
        // without losing it.
        Completion completion = std::move(completion_);
        completion_ = nullptr;
        completion();
    }
    // Happens once, after the first applied batch, even if that batch left no rows. It follows
    // restoreSelection, which would otherwise replace the choice of the first row. The completion
    // above still sees hasReceivedAnInitialThreatList() as false in that batch.
    if (!hasReceivedAnInitialThreatList_) {
        if (selection_.selectFirstArrangedRow) {
            selection_.selectFirstArrangedRow();
        }
        hasReceivedAnInitialThreatList_ = true;
    }
}

void QDMQuarantineManagerAdaptor::applyThreatList(const pl::Dictionary& message) {
    // A list is merged into the rows: a threat that it does not mention keeps its row, and only a
    // removal message takes rows out.
    for (const pl::Value& value : arrayOf(message, sc::kThreatInfoListKey)) {
        const pl::Dictionary* threat = value.ifDictionary();
        if (threat == nullptr) {
            continue;
        }
        // Controlled applications found by on-demand and scheduled scans are never shown.
        const auto classFound = threat->find(kit::QDMThreatClass);
        const auto scanType = threat->find(kit::QDMThreatScanType);
        // Both keys must be present to hide an entry; one that lacks its class or its scan type is
        // shown.
        if (classFound != threat->end() &&
            classFound->second.integerOr(0) == kit::QDMThreatClassControlledApplication &&
            scanType != threat->end() &&
            scanType->second.integerOr(0) != kit::QDMThreatScanTypeOnAccess) {
            continue;
        }
        addOrUpdateThreatInfo(*threat);
    }
}

void QDMQuarantineManagerAdaptor::applyRemoval(const pl::Dictionary& message) {
    const std::vector<std::uint64_t> identifiers = identifiersOf(message);
    const std::set<std::uint64_t> removed(identifiers.begin(), identifiers.end());
    if (std::erase_if(threats_, [&](const Row& row) { return removed.contains(row->threatID()); }) >
        0) {
        // Erasing moves the later rows forward, so every stored position is rebuilt. With rows 5,
        // 7 and 9, removing 7 moves 9 from index 2 to 1.
        rowIndexByID_.clear();
        for (std::size_t index = 0; index < threats_.size(); ++index) {
            rowIndexByID_[threats_[index]->threatID()] = index;
        }
    }
    restoreSelectionByRemovingThreatIDs(identifiers);
    // Posted with the identifiers as the server sent them, also for those that had no row here.
    center_.post(std::string(kThreatIDsRemovedNotification), this,
                 {{pl::key(sc::kThreatIdListKey), identifierArray(identifiers)}});
}

void QDMQuarantineManagerAdaptor::addOrUpdateThreatInfo(const pl::Dictionary& threat) {
    const auto identifier = threatIdentifierOf(threat);
    if (!identifier) {
        return; // a row without an identifier could never be cleaned up or removed
    }
    const auto index = findIndexOfThreatWithID(*identifier);
    if (index) {
        // Updated in place: the row keeps its position and its object, so whoever holds the shared
        // pointer sees the new values.
        threats_[*index]->setValuesDictionary(threat);
    } else {
        // The size before the append is the index of the new row, so this line has to stay ahead
        // of push_back.
        rowIndexByID_[*identifier] = threats_.size();
        threats_.push_back(std::make_shared<QDMQuarantineItem>(threat));
    }
}

void QDMQuarantineManagerAdaptor::memorizeSelection() {
    // A selection already remembered is not overwritten, since the table may by then be in the
    // middle of its change.
    if (!selectedThreatsIDs_ && selection_.selectedThreatIDs) {
        const auto selected = selection_.selectedThreatIDs();
        selectedThreatsIDs_.emplace(selected.begin(), selected.end());
    }
}

void QDMQuarantineManagerAdaptor::restoreSelectionByRemovingThreatIDs(
    const std::vector<std::uint64_t>& identifiers) {
    if (!selectedThreatsIDs_) {
        return;
    }
    for (const std::uint64_t identifier : identifiers) {
        selectedThreatsIDs_->erase(identifier);
    }
    // The table is in the middle of its change: the selection is given back at its end.
}

void QDMQuarantineManagerAdaptor::restoreSelection() {
    if (!selectedThreatsIDs_) {
        return;
    }
    std::set<std::uint64_t> remembered = std::move(*selectedThreatsIDs_);
    selectedThreatsIDs_.reset();
    // Identifiers without a row are dropped, so the table is asked to select existing rows only.
    // It is called even when nothing is left.
    std::erase_if(remembered, [&](std::uint64_t id) { return !findIndexOfThreatWithID(id); });
    if (selection_.selectThreatIDs) {
        selection_.selectThreatIDs(remembered);
    }
}

} // namespace tavrel::app
