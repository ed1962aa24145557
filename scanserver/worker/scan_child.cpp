/*
 * Dispatches the server's messages by type and keeps the running scans in a table by identifier. A
 * scan is registered and observed before it begins; its stop notification is handed to the main
 * loop, where scanStopped removes the entry. Clean-ups stay in cleanups_ until they report back.
 * client_ doubles as the signal to carry on: once Quit, a closed connection or a failed start has
 * cleared it, doWork leaves its loop and stops what is left. scansMutex_ is released before scans
 * are started, cancelled or waited for, because kit threads need it to relay errors.
 */
#include "scanserver/worker/scan_child.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/event_keys.h"
#include "outside/scankit/scan_executor.h"
#include "outside/scankit/scan_keys.h"
#include "platform/log/client.h"
#include "scanserver/worker/file_access_check.h"

#include <optional>
#include <vector>

namespace tavrel::scanworker {

namespace {

std::string textOf(const pl::Dictionary& message, std::string_view name) {
    const auto found = message.find(name);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

} // namespace

std::shared_ptr<ScanChild> ScanChild::create() {
    auto child = std::make_shared<ScanChild>();
    if (RunLoop* loop = RunLoop::current()) {
        child->mainLoop_ = loop->ref();
    }
    std::weak_ptr<ScanChild> weak = child;
    // No sender is named, so events of every executor are heard, the background one included.
    child->eventObservation_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
        pl::key(scankit::QDMEventNotification), nullptr,
        [weak](const notify::LocalNotification& notification) {
            if (auto self = weak.lock()) {
                self->catchScanKitNotification(notification.userInfo);
            }
        });
    return child;
}

ScanChild::~ScanChild() {
    // By now the weak references have expired, so callbacks that go through them no longer reach
    // the child during the shutdown.
    stopScans();
    eventObservation_.reset();
    setClient(nullptr);
}

void ScanChild::setClient(std::shared_ptr<scanclient::IPCConnection> client) {
    if (client_) {
        client_->flushOutput();
        // The delegate is a plain pointer to this child, so a connection that is still shared
        // elsewhere must not keep it.
        client_->setDelegate(nullptr);
    }
    client_ = std::move(client);
    backgroundScans_.setConnection(client_);
}

void ScanChild::stopScans() {
    // Emptied before the loop, so nothing that runs during a cancel can change the map being
    // walked. cancel also clears the clean-up's client, so no "CleanupFinished" follows for these.
    auto cleanups = std::move(cleanups_);
    cleanups_.clear();
    for (auto& [pointer, cleanup] : cleanups) {
        cleanup->cancel();
    }
    backgroundScans_.stop();
    std::vector<std::shared_ptr<ServerScan>> running;
    {
        // The scans are copied so that cancelling and waiting happen without the lock. A run that
        // posts an error takes scansMutex_ in catchScanKitNotification; waiting for that run with
        // the lock held would never end.
        std::lock_guard lock(scansMutex_);
        for (const auto& [identifier, scan] : scans_) {
            running.push_back(scan);
        }
    }
    for (const auto& scan : running) {
        scan->cancel();
        if (const auto executor = scan->executor()) {
            executor->waitUntilFinished();
        }
    }
    std::lock_guard lock(scansMutex_);
    scans_.clear();
    stopObservations_.clear();
}

void ScanChild::connectionTerminated(scanclient::IPCConnection&) {
    setClient(nullptr);
}

void ScanChild::connectionDidReceiveMessage(scanclient::IPCConnection&,
                                            const pl::Dictionary& message) {
    const std::string type = textOf(message, scanclient::kScanMessageTypeKey);
    if (type == scanclient::kScanMessageStart) {
        startScan(message);
        return;
    }
    if (type == scanclient::kScanMessageRequestCleanup) {
        startCleanup(message);
        return;
    }
    if (type == scanclient::kScanWorkerQuitMessage) {
        // The local share keeps the connection alive past setClient, which flushes and detaches
        // it, so the close cannot come back here as connectionTerminated.
        auto client = client_;
        setClient(nullptr);
        if (client) {
            client->close();
        }
        return;
    }
    if (type == scanclient::kScanMessageCheckFileAccess) {
        performFileAccessCheck(message, client_);
        return;
    }
    if (type == scanclient::kScanMessageScanFiles) {
        backgroundScans_.backgroundScanQueueJob(message);
        return;
    }
    std::shared_ptr<ServerScan> scan;
    {
        std::lock_guard lock(scansMutex_);
        // Types without a branch above go to the scan they name; when scans_ has no entry for the
        // identifier, the message is dropped.
        const auto found = scans_.find(textOf(message, scanclient::kScanIdentifierKey));
        if (found != scans_.end()) {
            scan = found->second;
        }
    }
    if (scan) {
        scan->didReceiveMessage(message);
    }
}

void ScanChild::startScan(const pl::Dictionary& message) {
    std::shared_ptr<ServerScan> scan;
    try {
        // A throw here ends the whole worker through sendStartFailure, whereas a null scan is
        // passed over and the connection stays open.
        scan = ServerScan::scanWithStartMessage(message, client_);
    } catch (const std::exception& exception) {
        sendStartFailure(exception.what());
        return;
    }
    if (!scan) {
        return;
    }
    const std::string identifier = textOf(message, scanclient::kScanIdentifierKey);
    {
        std::lock_guard lock(scansMutex_);
        if (const auto running = scans_.find(identifier); running != scans_.end()) {
            if (!running->second->hasStopped()) {
                return; // the server starts a scan once; a repeated start changes nothing
            }
            // The run ended and its client already asked for the next one, before this thread
            // dropped the old run: the stop relayed to the server comes first, so the new start
            // must not be taken for a repeat of the old one.
            stopObservations_.erase(running->second.get());
            scans_.erase(running);
        }
        // Observed before the start, so a scan that ends at once is still seen to end.
        std::weak_ptr<ScanChild> weak = weak_from_this();
        // Serves as the sender to observe and as a key to compare, and is not dereferenced by the
        // callbacks: the scan may be gone when the posted task runs.
        const ServerScan* stopping = scan.get();
        stopObservations_[stopping] = notify::LocalNotificationCenter::defaultCenter().addObserver(
            pl::key(scankit::QDMScanDidStopNotification), stopping,
            [weak, stopping](const notify::LocalNotification&) {
                if (auto self = weak.lock()) {
                    self->mainLoop_.post([weak, stopping] {
                        if (auto child = weak.lock()) {
                            child->scanStopped(stopping);
                        }
                    });
                }
            });
        scans_[identifier] = scan;
    }
    try {
        // Begun without the lock, since an error event posted during the start takes it. If the
        // start throws, both entries made above are taken back before the failure is reported.
        scan->startAndAnnounceLog();
    } catch (const std::exception& exception) {
        {
            std::lock_guard lock(scansMutex_);
            scans_.erase(identifier);
            stopObservations_.erase(scan.get());
        }
        sendStartFailure(exception.what());
    }
}

void ScanChild::startCleanup(const pl::Dictionary& message) {
    const auto threats = message.find(scanclient::kThreatInfoListKey);
    const pl::Array* list = threats != message.end() ? threats->second.ifArray() : nullptr;
    auto cleanup =
        ServerCleanup::cleanupWithThreatDetails(list != nullptr ? *list : pl::Array{}, client_,
                                                textOf(message, scanclient::kScanIdentifierKey));
    // Registered and given its client before the start, because start can finish at once. With an
    // empty threat list it calls serverCleanupFinished before it returns, which erases this entry
    // while the local share keeps the object alive.
    cleanups_[cleanup.get()] = cleanup;
    cleanup->setClient(this);
    cleanup->start();
}

void ScanChild::serverCleanupFinished(ServerCleanup& cleanup, const pl::Array& threatEvents) {
    if (client_) {
        client_->sendMessage(pl::Dictionary{
            {pl::key(scanclient::kScanMessageTypeKey), scanclient::kScanMessageCleanupFinished},
            {pl::key(scanclient::kScanIdentifierKey), cleanup.identifier()},
            {pl::key(scanclient::kThreatInfoListKey), threatEvents}});
    }
    // The caller holds the clean-up while it runs this call.
    cleanups_.erase(&cleanup);
}

// The event is flushed before the close, and the connection is detached in between so that closing
// it does not call back into the child. One failed start thereby ends the other scans too: client_
// is null afterwards, and doWork cancels them.
void ScanChild::sendStartFailure(const std::string& reason) {
    auto client = client_;
    if (!client) {
        return;
    }
    client->sendMessage(pl::Dictionary{
        {pl::key(scankit::QDMEventCategory), scankit::QDMEventCategorySystem},
        {pl::key(scankit::QDMEventSeverity), scankit::QDMEventSeverityErrorNotifyingUser},
        {pl::key(scankit::QDMEventReason), reason},
        {pl::key(scankit::QDMEventFatalError), 2}});
    client->flushOutput();
    setClient(nullptr);
    client->close();
}

void ScanChild::catchScanKitNotification(const pl::Dictionary& event) {
    const std::string severity = textOf(event, scankit::QDMEventSeverity);
    if (severity != scankit::QDMEventSeverityError &&
        severity != scankit::QDMEventSeverityErrorNotifyingUser) {
        return;
    }
    // Collected under the lock and sent after it, so a slow send does not block the main thread's
    // use of scans_. The event is not matched to the scan that caused it: with scans "a" and "b"
    // running, one error goes out twice, tagged "a" and then "b".
    std::vector<std::pair<std::string, std::shared_ptr<scanclient::IPCConnection>>> targets;
    {
        std::lock_guard lock(scansMutex_);
        for (const auto& [identifier, scan] : scans_) {
            targets.emplace_back(identifier, scan->connection());
        }
    }
    for (const auto& [identifier, connection] : targets) {
        if (!connection) {
            continue;
        }
        pl::Dictionary copy = event;
        copy[pl::key(scanclient::kScanIdentifierKey)] = identifier;
        connection->sendMessage(copy);
    }
}

void ScanChild::scanStopped(const ServerScan* scan) {
    std::lock_guard lock(scansMutex_);
    for (auto entry = scans_.begin(); entry != scans_.end(); ++entry) {
        if (entry->second.get() == scan) {
            // A run of a new start may live at the address of the one that ended.
            if (entry->second->hasStopped()) {
                stopObservations_.erase(scan);
                scans_.erase(entry);
            }
            // Returning without erasing leaves a newer run at this address to be removed by its
            // own stop notification.
            return;
        }
    }
    if (stopObservations_.contains(scan)) {
        log::log(nullptr, log::Level::Error, "[ScanChild scanNotification:] - unregistered scan");
    }
    // Otherwise a new start of its identifier has already replaced it.
}

int doWork(int socket) {
    // Declared before the child so that it is destroyed after it. It also has to exist before
    // create, which takes mainLoop_ from the thread's current loop.
    std::optional<RunLoop> ownLoop;
    if (RunLoop::current() == nullptr) {
        ownLoop.emplace();
    }
    RunLoop& loop = *RunLoop::current();
    auto child = ScanChild::create();
    auto connection = scanclient::IPCConnection::create(UniqueFd(socket), child.get());
    if (!connection) {
        return 0;
    }
    child->setClient(connection);
    // Leaves the child's share as the one that counts in this function, so setClient(nullptr) can
    // really let the connection go.
    connection.reset();
    // client_ is looked at between slices of one second; a callback that clears it during a slice
    // ends the loop at the next test.
    while (child->hasClient()) {
        loop.runFor(std::chrono::seconds(1));
    }
    child->stopScans();
    // Let the stop notifications handed to this thread run before the child goes.
    loop.runFor(std::chrono::seconds(0));
    return 0;
}

} // namespace tavrel::scanworker
