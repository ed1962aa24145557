/*
 * Stands in for a scan that runs in the server: it sends typed dictionary messages over one
 * connection and writes what comes back into observed key values. A start resets those values,
 * connects if needed and sends the scan's archive; from then on the server's messages move the
 * state until one says the run stopped. A lost connection ends the run locally and starts a timer
 * that attaches again. The connection and the timer share the scan's lifetime rules: the first
 * holds a plain delegate pointer that must be cleared, the second a weak reference.
 */
#include "clients/scanserver/client_scan.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"

#include <algorithm>
#include <unistd.h>

namespace tavrel::scanclient {

namespace {

// Texts of the "Server" table.
constexpr std::string_view kStartFailedTitle = "Scan cannot be started";
constexpr std::string_view kStartFailedText = "An error occurred starting the scan.";
constexpr std::string_view kRunFailedTitle = "Scan cannot be completed";
constexpr std::string_view kRunFailedText = "An error occurred running the scan.";

// Converts by encoding the loaded scan into a dictionary and decoding that into a new ClientScan,
// made with create() so that it also observes threat removals. The languages are set after
// decoding, so that this process's preference holds whatever the coder carried.
std::shared_ptr<ClientScan> asClientScan(std::shared_ptr<scankit::QDMScan> loaded) {
    auto scan = ClientScan::create();
    pl::Dictionary coder;
    loaded->encodeWithCoder(coder);
    scan->initWithCoder(coder);
    scan->setRequestedLocalizations(preferredLanguages());
    return scan;
}

// A relayed error event (no message type) of this scan about one item: a file or folder the
// scan could not scan. Fatal errors name no item; they stop the scan instead.
bool isFileErrorEventOf(const pl::Dictionary& message, const std::string& identifier) {
    // A missing or non-string entry reads as empty, so an event without a severity or path fails
    // the tests below instead of raising.
    const auto text = [&](std::string_view name) {
        const auto found = message.find(name);
        return found == message.end() ? std::string() : found->second.stringOr("");
    };
    const std::string severity = text(scankit::QDMEventSeverity);
    return text(kScanIdentifierKey) == identifier && !text(scankit::QDMEventFilePath).empty() &&
           (severity == scankit::QDMEventSeverityError ||
            severity == scankit::QDMEventSeverityErrorNotifyingUser);
}

// A relayed fatal error of this scan: it names no item, it stopped the run.
bool isFatalErrorEventOf(const pl::Dictionary& message, const std::string& identifier) {
    // The entry itself must be present: a message without an identifier does not match, even for a
    // scan whose identifier is empty. For the fatal key only its presence counts, not its value.
    const auto identifierEntry = message.find(kScanIdentifierKey);
    return identifierEntry != message.end() && identifierEntry->second.stringOr("") == identifier &&
           message.contains(scankit::QDMEventFatalError);
}

} // namespace

ClientScan::ClientScan() {
    setRequestedLocalizations(preferredLanguages());
    setValueForKey(kThreatIDsCountKey, std::uint64_t{0});
    setValueForKey(kStopReasonKey, std::string());
}

// Called from both places where a run can begin: sendStart for this client's own, updateProgress
// for one seen only through its progress. The reason is written only when there is one to clear,
// so observers are not told of a change from empty to empty.
void ClientScan::runBegins() {
    ranToItsEnd_ = false;
    if (!stopReason().empty()) {
        setValueForKey(kStopReasonKey, std::string());
    }
}

// The connection is shared and may outlive the scan; with the delegate left in place it would call
// into a destroyed object.
ClientScan::~ClientScan() {
    if (auto current = connection()) {
        current->setDelegate(nullptr);
    }
}

std::shared_ptr<ClientScan> ClientScan::create() {
    auto scan = std::make_shared<ClientScan>();
    // The observer holds the scan weakly because the scan itself owns the registration; a strong
    // capture would keep the scan alive for as long as it observes. This is also why it is set up
    // here and not in the constructor, where no shared_ptr exists yet.
    std::weak_ptr<ClientScan> weak = scan;
    scan->removalObservation_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
        pl::key(kThreatIDsRemovedFromQMNotification), nullptr,
        [weak](const notify::LocalNotification& notification) {
            if (auto self = weak.lock()) {
                self->threatIDsRemovedFromQM(notification);
            }
        });
    return scan;
}

std::shared_ptr<ClientScan> ClientScan::scanWithIdentifier(const std::string& identifier) {
    return asClientScan(scankit::QDMScan::scanWithIdentifier(identifier));
}

std::shared_ptr<ClientScan> ClientScan::scanWithIdentifierForUID(const std::string& identifier,
                                                                 uid_t uid) {
    return asClientScan(scankit::QDMScan::scanWithIdentifierForUID(identifier, uid));
}

const std::array<std::string_view, 8>& ClientScan::progressKeys() {
    static const std::array<std::string_view, 8> keys = {
        scankit::QDMScanStartedByPIDKey,   scankit::QDMScanExecutionStateKey,
        scankit::QDMScanErrorsKey,         scankit::QDMScanThreatsKey,
        scankit::QDMScanFilesRemainingKey, scankit::QDMScanFilesScannedKey,
        scankit::QDMScanLargeFileKey,      scankit::QDMScanLargeFileNameKey};
    return keys;
}

// The old connection lets go of the scan before the new one takes it. In this order, passing the
// connection already held leaves the scan as its delegate, while the reverse order would clear it.
void ClientScan::setConnection(std::shared_ptr<IPCConnection> connection) {
    if (auto old = this->connection()) {
        old->setDelegate(nullptr);
    }
    if (connection) {
        connection->setDelegate(this);
    }
    QDMIPCScan::setConnection(std::move(connection));
}

bool ClientScan::createConnection() {
    UniqueFd socket =
        IPCConnection::clientSocketForServer(paths::resolve(IPCConnection::socketPath()));
    if (!socket) {
        return false;
    }
    auto connection = IPCConnection::create(std::move(socket), this);
    if (!connection) {
        return false;
    }
    setConnection(std::move(connection));
    return true;
}

void ClientScan::connect() {
    if (connection()) {
        return;
    }
    if (createConnection()) {
        connection()->sendMessage(
            pl::Dictionary{{pl::key(kScanMessageTypeKey), kScanMessageConnect},
                           {pl::key(kScanIdentifierKey), identifier()}});
    }
}

// Asked without interaction, so this check shows the user no prompt; the reference obtained is
// dropped at once and only its existence counts.
bool ClientScan::canRunAsRoot() const {
    return scankit::QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(
               kScanningPassiveAuthorizationRight, false) != nullptr;
}

bool ClientScan::generateAuthorizationReferenceWithRight(std::string_view right) {
    // Dropped first, so that a refused request leaves no earlier reference behind. The new one
    // stays held after its external form is sent, until the next message from the server arrives.
    authRef_.reset();
    authRef_ = scankit::QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(
        right, right == kScanningDestructiveAuthorizationRight);
    return authRef_ != nullptr;
}

pl::Data ClientScan::encodeAsServerScan() const {
    scankit::QDMKeyedArchiver archiver;
    // Without this mapping the archive would name this client-side class as its root.
    archiver.setClassNameForClass(std::string(kIPCScanClassName), className());
    return archiver.archivedDataWithRootObject(*this);
}

// A scan already running counts as started, and nothing is sent. The form is added only when root
// is wanted, the passive right is available and the process is not root itself; otherwise the
// start goes out without one. Once that condition holds, a refused right ends the call before any
// state has changed.
bool ClientScan::startAsRoot(bool asRoot) {
    if (isRunning()) {
        return true;
    }
    std::optional<pl::Data> form;
    if (asRoot && canRunAsRoot() && ::getuid() != 0) {
        const std::string_view right = isDestructive() ? kScanningDestructiveAuthorizationRight
                                                       : kScanningPassiveAuthorizationRight;
        if (!generateAuthorizationReferenceWithRight(right)) {
            return false;
        }
        form = authRef_->externalForm();
    }
    return sendStart(std::move(form));
}

bool ClientScan::startWithAuthorizationForm(pl::Data form) {
    if (isRunning()) {
        return true;
    }
    return sendStart(std::move(form));
}

bool ClientScan::sendStart(std::optional<pl::Data> form) {
    try {
        // The zeros do more than clear the last run: updateProgress skips a key whose current
        // value is null, so each counter needs a value before progress can move it.
        for (const auto counter :
             {scankit::QDMScanFilesScannedKey, scankit::QDMScanFilesRemainingKey,
              scankit::QDMScanThreatsKey, scankit::QDMScanErrorsKey}) {
            setValueForKey(counter, 0);
        }
        runBegins();
        setValueForKey(scankit::QDMScanExecutionStateKey, scankit::QDMScanExecutionStateCounting);
        if (!connection()) {
            createConnection();
        }
        pl::Dictionary message{
            {pl::key(kScanMessageTypeKey), kScanMessageStart},
            {pl::key(kScanIdentifierKey), identifier()},
            {pl::key(kScanArchivedKey), encodeAsServerScan()},
            {pl::key(kScanStartedByPIDKey), static_cast<std::int64_t>(::getpid())},
            {pl::key(kTerminateScanOnClientExitKey), terminateOnClientExit_}};
        if (form) {
            message[pl::key(kAuthorizationFormKey)] = std::move(*form);
        }
        if (auto current = connection()) {
            current->sendMessage(message);
        }
        return true;
    } catch (const ns::Exception&) {
        postError(nullptr, kStartFailedTitle, kStartFailedText);
        // The run may already be marked as counting when the exception arrives, so it is also
        // completed here. Status 0 means it did not reach its end, as for a lost connection; 1 is
        // the value of a full run.
        scanExecutionCompletedWithStatus(pl::Dictionary{{pl::key(scankit::QDMScanCompleteKey), 0}});
        return false;
    }
}

void ClientScan::cancel() {
    sendCancel(std::nullopt);
}

void ClientScan::cancelWithAuthorizationForm(pl::Data form) {
    sendCancel(std::move(form));
}

// Changes no local state: the run goes on for observers until the server's stopped message arrives
// or the connection drops. Without a connection it does nothing.
void ClientScan::sendCancel(std::optional<pl::Data> form) {
    if (auto current = connection()) {
        pl::Dictionary message{{pl::key(kScanMessageTypeKey), kScanMessageCancel},
                               {pl::key(kScanIdentifierKey), identifier()}};
        if (form) {
            message[pl::key(kAuthorizationFormKey)] = std::move(*form);
        }
        current->sendMessage(message);
    }
}

void ClientScan::postError(const void* object, std::string_view title, std::string_view text) {
    notify::LocalNotificationCenter::defaultCenter().post(
        pl::key(kClientScanErrorNotification), object,
        pl::Dictionary{{pl::key(kClientScanErrorTitleKey), title},
                       {pl::key(kClientScanErrorMessageKey), text}});
}

void ClientScan::connectionDidReceiveMessage(IPCConnection&, const pl::Dictionary& message) {
    authRef_.reset();
    const auto typeEntry = message.find(kScanMessageTypeKey);
    const std::string type =
        typeEntry == message.end() ? std::string() : typeEntry->second.stringOr("");
    const auto field = [&](std::string_view name) -> const pl::Value* {
        const auto found = message.find(name);
        return found == message.end() ? nullptr : &found->second;
    };
    if (type == kScanMessageThreatList) {
        const pl::Value* scan = field(kScanIdentifierKey);
        const pl::Value* ids = field(kThreatIdListKey);
        if (scan == nullptr || scan->stringOr("") != identifier() || ids == nullptr ||
            !ids->isArray()) {
            return;
        }
        // Lists add up and duplicates stay: after {5, 7} and then {7} the count is 3, and a later
        // removal of 7 erases both copies, leaving 1. Elements that are not unsigned numbers are
        // skipped.
        for (const pl::Value& id : *ids->ifArray()) {
            if (const auto number = id.ifUnsigned()) {
                threatIDs_.push_back(*number);
            }
        }
        setThreatIDsCount();
    } else if (type == kScanMessageStopped) {
        const pl::Value* complete = field(kScanCompleteKey);
        // A missing or non-integer status reads as 0, and only exactly 1 counts as run to the end.
        // The flag is set before the completion below, so whoever reacts to that can already read
        // it.
        const std::int64_t status = complete != nullptr ? complete->integerOr(0) : 0;
        ranToItsEnd_ = status == 1;
        // A full run enters its completion with nothing remaining. One stopped early with 40 files
        // left enters it with those 40 still set, and they are zeroed only after the state is
        // idle.
        if (status == 1) {
            setValueForKey(scankit::QDMScanFilesRemainingKey, 0);
        }
        scanExecutionCompletedWithStatus(
            pl::Dictionary{{pl::key(scankit::QDMScanCompleteKey), status}});
        setValueForKey(scankit::QDMScanExecutionStateKey, scankit::QDMScanExecutionStateIdle);
        setValueForKey(scankit::QDMScanFilesRemainingKey, 0);
    } else if (type == kScanMessageProgress) {
        updateProgress(message);
    } else if (type == kScanMessageLogCreated) {
        const pl::Value* log = field(kScanLogfileKey);
        if (log == nullptr || !log->isString()) {
            return;
        }
        setLocalLog(*log->ifString());
        if (scope().isTransient()) {
            setLogPathForContextualScan(*log->ifString(), identifier());
        }
    } else if (type == kScanErrorKey) {
        notify::LocalNotificationCenter::defaultCenter().post(
            pl::key(kClientScanServerErrorNotification), this, message);
    } else if (type.empty() && isFileErrorEventOf(message, identifier())) {
        // Tested before the fatal case: an event with error severity that names an item is
        // reported for that item even if it also carries the fatal key, and sets no stop reason.
        notify::LocalNotificationCenter::defaultCenter().post(
            pl::key(kClientScanFileErrorNotification), this, message);
    } else if (type.empty() && isFatalErrorEventOf(message, identifier())) {
        const pl::Value* reason = field(scankit::QDMEventReason);
        const std::string text = reason != nullptr ? reason->stringOr("") : std::string();
        // An empty stop reason means that there is none, so a fatal error without a text gets the
        // general one.
        setValueForKey(kStopReasonKey, text.empty() ? std::string(kRunFailedText) : text);
    }
}

void ClientScan::updateProgress(const pl::Dictionary& message) {
    // A run another client started begins here for this one.
    if (const auto state = message.find(scankit::QDMScanExecutionStateKey);
        state != message.end() && state->second.integerOr(0) != 0 && executionState() == 0) {
        // Must come before the loop, which stores the incoming state; after it the old state could
        // no longer be compared with 0.
        runBegins();
    }
    for (const std::string_view name : progressKeys()) {
        const auto incoming = message.find(name);
        const pl::Value current = valueForKey(name);
        if (incoming == message.end() || current.isNull() || current == incoming->second) {
            continue;
        }
        // The kit announces the key, and the amount completed when a counter moved it.
        setValueForKey(name, incoming->second);
        // The loop skips a name whose current value is null, so the name is also set here whenever
        // another key changes. With no name yet, a message moving files scanned from 10 to 11 and
        // naming "a.zip" sets the name through the counter's pass.
        if (const auto largeName = message.find(scankit::QDMScanLargeFileNameKey);
            largeName != message.end()) {
            setValueForKey(scankit::QDMScanLargeFileNameKey, largeName->second);
        }
    }
}

void ClientScan::setThreatIDsCount() {
    setValueForKey(kThreatIDsCountKey, static_cast<std::uint64_t>(threatIDs_.size()));
}

void ClientScan::threatIDsRemovedFromQM(const notify::LocalNotification& notification) {
    const auto ids = notification.userInfo.find(kThreatIdListKey);
    if (ids == notification.userInfo.end() || !ids->second.isArray()) {
        return;
    }
    // The identifiers may belong to other scans; those not held here erase nothing.
    for (const pl::Value& id : *ids->second.ifArray()) {
        if (const auto number = id.ifUnsigned()) {
            std::erase(threatIDs_, *number);
        }
    }
    setThreatIDsCount();
}

void ClientScan::connectionTerminated(IPCConnection&) {
    // Dropping the connection or telling observers may release the last outside reference; this
    // one keeps the scan alive to the end of the call. It requires a scan held by a shared_ptr, as
    // create() returns.
    auto keepAlive = std::static_pointer_cast<ClientScan>(shared_from_this());
    setConnection(nullptr);
    if (executionState() != 0) {
        scanExecutionCompletedWithStatus(pl::Dictionary{{pl::key(scankit::QDMScanCompleteKey), 0}});
        postError(this, kRunFailedTitle, kRunFailedText);
    }
    reconnectAttempts_ = 0;
    // The retry timer needs this thread's run loop; without one the scan stays detached until
    // connect() or a start is called.
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        return;
    }
    std::weak_ptr<ClientScan> weak = keepAlive;
    reconnectTimer_ = loop->addRepeatingTimer(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) {
            self->reconnectToServer();
        }
    });
}

void ClientScan::reconnectToServer() {
    ++reconnectAttempts_;
    // Ticks 1 to 10 try and leave the timer running. Tick 11 cancels it and still falls through to
    // a last try below, which makes eleven attempts in all.
    if (reconnectAttempts_ >= kReconnectAttempts) {
        log::log(nullptr, log::Level::Error,
                 "Failed to reconnect to server after " + std::to_string(reconnectAttempts_) +
                     " attempts.");
        reconnectTimer_.cancel();
        reconnectAttempts_ = 0;
    }
    connect();
    // connect() returns no result, so the presence of a connection tells whether it worked.
    if (connection()) {
        reconnectTimer_.cancel();
        reconnectAttempts_ = 0;
    }
}

} // namespace tavrel::scanclient
